// The GUI's side of the native client library against a fake library that counts its strings,
// and the real library's exports over the client core.
#include "client/gui/gui_application.h"
#include "support/temp_dir.h"

#include <kestrovia/client/gui/platform/client_bridge.h>

#include <QDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kestrovia::gui;
using testing::HasSubstr;
using testing::StartsWith;

namespace
{
// The fake library's own controls, reached through the same handle the bridge loaded.
struct FakeLibrary
{
    // Opening a library that is already loaded yields the same instance, so these controls and the
    // bridge work on the same counters and values. The reset clears what an earlier test in this
    // process left there.
    FakeLibrary() : handle{::dlopen(KESTROVIA_FAKE_CLIENTBRIDGE, RTLD_NOW)} { reset(); }
    ~FakeLibrary() { ::dlclose(handle); }

    // F is a plain function type such as int(), and the result is a pointer to it. The type must
    // match the library's definition, since dlsym knows nothing of types and the cast hides a
    // mismatch.
    template <typename F>
    F* control(const char* name) const
    {
        return reinterpret_cast<F*>(::dlsym(handle, name));
    }
    void reset() const { control<void()>("fake_bridge_reset")(); }
    // Values are plain strings even for result codes. A key that was not set since the last reset
    // reads as null, which the tests for absent data use.
    void set(const char* key, const char* value) const
    {
        control<void(const char*, const char*)>("fake_bridge_set")(key, value);
    }
    void add_petname(const char* name) const
    {
        control<void(const char*)>("fake_bridge_add_petname")(name);
    }
    int petname_calls() const { return control<int()>("fake_bridge_petname_calls")(); }
    int live_strings() const { return control<int()>("fake_bridge_live_strings")(); }
    int foreign_frees() const { return control<int()>("fake_bridge_foreign_frees")(); }

    void* handle;
};

class FakeBridgeTest : public testing::Test
{
protected:
    // Runs after each test body, even one that stopped at a failed ASSERT, and while the library
    // is still open. Each test therefore checks string ownership without saying so, on its error
    // paths as well.
    void TearDown() override
    {
        // Whatever happened, every string went back, and nothing else did.
        EXPECT_EQ(fake.live_strings(), 0);
        EXPECT_EQ(fake.foreign_frees(), 0);
    }

    // Declared before the bridge so that the reset is done by the time the bridge is built, and so
    // that the bridge is destroyed while this handle still holds the library.
    FakeLibrary fake;
    ClientBridge bridge{QStringLiteral(KESTROVIA_FAKE_CLIENTBRIDGE)};
};

// Turns the outcome into text, so that a call that wrongly succeeds shows up as "<no error>" in
// the comparison. Anything not derived from std::exception passes through and fails the test in
// GoogleTest.
template <typename F>
std::string error_of(F&& call)
{
    try
    {
        call();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "<no error>";
}
} // namespace

TEST(ServerAddress, ReadsSocketsAndHostsWithPortsAndRefusesTheRest)
{
    struct Case
    {
        std::string text;
        ServerAddress::Kind kind;
        std::string host_or_path;
        int port;
    };
    // Only the first "unix:" is taken off, so "unix:unix:/odd" keeps the second as part of its
    // path. For TCP the last colon separates the port, which is how "::1:50051" gives host "::1"
    // and port 50051. A socket has port 0.
    for (const auto& c :
         std::vector<Case>{{"unix:/run/kestrovia.sock", ServerAddress::Kind::unix_socket,
                            "/run/kestrovia.sock", 0},
                           {"unix:unix:/odd", ServerAddress::Kind::unix_socket, "unix:/odd", 0},
                           {"localhost:50051", ServerAddress::Kind::tcp, "localhost", 50051},
                           {"::1:50051", ServerAddress::Kind::tcp, "::1", 50051}})
    {
        const auto address = ServerAddress::parse(c.text);
        EXPECT_EQ(address.kind, c.kind) << c.text;
        EXPECT_EQ(address.host_or_path, c.host_or_path) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
    // The target is the parsed address written back in the form it was read from.
    EXPECT_EQ(ServerAddress::parse("::1:50051").grpc_target(), "::1:50051");
    EXPECT_EQ(ServerAddress::parse("unix:/run/k.sock").grpc_target(), "unix:/run/k.sock");

    // In order: no port, no path, an empty port, an empty host, a port that is not a number, and
    // one above 65535. All of them give the same message as absent data from the library.
    for (const auto* bad : {"localhost", "unix:", "host:", ":50051", "host:port", "host:99999"})
        EXPECT_EQ(error_of([bad] { ServerAddress::parse(bad); }),
                  "Couldn't retrieve data through FFI")
            << bad;
}

// Construction itself does not throw. The bridge keeps the load error, and each operation throws
// that same text, so callers may build it first and ask is_ffi_available afterwards.
TEST(ClientBridge, AMissingLibraryFailsEveryOperationWithItsLoadError)
{
    ClientBridge bridge{QStringLiteral("/nonexistent/libclientbridge.so")};

    EXPECT_FALSE(bridge.is_ffi_available());
    ASSERT_TRUE(bridge.ffi_load_error());
    EXPECT_THAT(*bridge.ffi_load_error(), StartsWith("Failed to load libclientbridge library: "));
    EXPECT_THAT(*bridge.ffi_load_error(), HasSubstr("/nonexistent/libclientbridge.so"));

    for (const auto& message :
         {error_of([&] { bridge.get_server_address(); }), error_of([&] { bridge.get_cert_pair(); }),
          error_of([&] { bridge.get_setting(QStringLiteral("client.primary-name")); }),
          error_of([&] { bridge.kestrovia_version(); }), error_of([&] { bridge.uid(); })})
        EXPECT_EQ(message, *bridge.ffi_load_error());
}

TEST_F(FakeBridgeTest, CopiesEveryReturnedStringAndHandsItBackButNeverTheVersion)
{
    fake.set("address", "unix:/tmp/k.sock");
    fake.set("cert", "CERT");
    fake.set("key", "KEY");
    fake.set("root", "ROOT");
    fake.set("settings_file", "/conf/kestrovia.conf");

    EXPECT_EQ(bridge.get_server_address().host_or_path, "/tmp/k.sock");
    const auto pair = bridge.get_cert_pair();
    EXPECT_EQ(pair.certificate, "CERT");
    EXPECT_EQ(pair.key, "KEY");
    EXPECT_EQ(bridge.get_root_cert(), "ROOT");
    EXPECT_EQ(bridge.settings_file(), "/conf/kestrovia.conf");
    EXPECT_EQ(bridge.human_readable_memory(42), "42B");
    EXPECT_EQ(bridge.default_mount_target(QStringLiteral("work")), "/home/orlena/work");
    EXPECT_EQ(bridge.kestrovia_version(), "1.2.3-fake");
    // Asked a second time because the version string stays with the library: the first call must
    // leave it readable, and the foreign-free count in TearDown must stay at zero.
    EXPECT_EQ(bridge.kestrovia_version(), "1.2.3-fake");
    EXPECT_EQ(bridge.uid(), 1000);
    EXPECT_EQ(bridge.gid(), 1001);
    EXPECT_EQ(bridge.default_id(), -1);
}

// Three ways to have no data end in one message: a string that arrives but does not parse, a pair
// with one half null, and a null string. The first two still have a string to hand back, which
// TearDown counts.
TEST_F(FakeBridgeTest, NullStringsAndUnparsableAddressesAreNoData)
{
    fake.set("address", "no-port");
    fake.set("cert", "CERT"); // the key stays null: the certificate still goes back
    EXPECT_EQ(error_of([&] { bridge.get_server_address(); }), "Couldn't retrieve data through FFI");
    EXPECT_EQ(error_of([&] { bridge.get_cert_pair(); }), "Couldn't retrieve data through FFI");
    // No root was set in this test, so the library returns null for it.
    EXPECT_EQ(error_of([&] { bridge.get_root_cert(); }), "Couldn't retrieve data through FFI");
}

TEST_F(FakeBridgeTest, SettingResultCodesBecomeTheirErrors)
{
    fake.set("setting:client.primary-name", "");
    EXPECT_EQ(bridge.get_setting(QStringLiteral("client.primary-name")), "");
    fake.set("setting:client.primary-name", "web");
    EXPECT_EQ(bridge.get_setting(QStringLiteral("client.primary-name")), "web");

    // One row per result code, with the text the library puts out and the error expected from
    // reading and from writing. Code 1 is an unknown key, 2 a rejected value, 3 a failure
    // described by the output, and 7 lies outside the known codes 0 to 3.
    struct Case
    {
        const char* code;
        const char* output;
        std::string get_error;
        std::string set_error;
    };
    for (const auto& c : std::vector<Case>{
             {"1", "<null>", R"(Invalid argument (key): client settings key not found: "k")",
              R"(Invalid argument (key): client settings key not found: "k")"},
             {"2", "bad name",
              "UnimplementedError: reading a client setting never reports an "
              "invalid value",
              R"(Invalid argument (value): bad name: "v")"},
             {"3", "disk full", "failed retrieving client setting 'k': disk full",
              "failed storing client setting 'k'='v': disk full"},
             {"7", "<null>", "RangeError (index): Invalid value: Not in inclusive range 0..3: 7",
              "RangeError (index): Invalid value: Not in inclusive range 0..3: 7"}})
    {
        // Both directions get the same code and output, so one row can show where they differ: for
        // code 2 a write blames the value, while a read treats the code as impossible.
        fake.set("get_code", c.code);
        fake.set("set_code", c.code);
        fake.set("get_output", c.output);
        fake.set("set_output", c.output);
        EXPECT_EQ(error_of([&] { bridge.get_setting(QStringLiteral("k")); }), c.get_error)
            << c.code;
        EXPECT_EQ(error_of([&] { bridge.set_setting(QStringLiteral("k"), QStringLiteral("v")); }),
                  c.set_error)
            << c.code;
    }

    // The message alone cannot show the exception's type or its fields, so this catches the exact
    // type. Any other exception would escape the block and fail the test.
    try
    {
        fake.set("get_code", "1");
        bridge.get_setting(QStringLiteral("nope"));
        FAIL() << "no error";
    }
    catch (const BridgeArgumentError& e)
    {
        EXPECT_EQ(e.name, "key");
        EXPECT_EQ(e.value, "nope");
    }
}

TEST_F(FakeBridgeTest, PetnamesAvoidNamesInUseWithinBoundedAttempts)
{
    fake.add_petname("calm-fox");
    fake.add_petname("bold-owl");
    // With nothing in use the first name is accepted, so the library is asked only once.
    EXPECT_EQ(bridge.generate_petname({}), "calm-fox");
    EXPECT_EQ(fake.petname_calls(), 1);

    fake.reset();
    fake.add_petname("calm-fox");
    fake.add_petname("bold-owl");
    EXPECT_EQ(bridge.generate_petname({QStringLiteral("calm-fox")}), "bold-owl");
    // One call for the name that was taken and one for the name that was free.
    EXPECT_EQ(fake.petname_calls(), 2);

    // A library that only knows taken names cannot hang the GUI.
    fake.reset();
    // The only name on offer is taken, so the bridge stops asking and numbers it instead:
    // "calm-fox-2" is in use as well, which leaves "calm-fox-3".
    fake.add_petname("calm-fox");
    EXPECT_EQ(bridge.generate_petname({QStringLiteral("calm-fox"), QStringLiteral("calm-fox-2")}),
              "calm-fox-3");
}

TEST_F(FakeBridgeTest, MemoryTheLibraryRejectsIsNone)
{
    EXPECT_EQ(bridge.memory_in_bytes(QStringLiteral("bad")), std::nullopt);
    // The 4 is the fake's own answer and no real conversion; the real library's sizes are checked
    // further down. What counts here is that a rejected text gives no value, distinct from any
    // number.
    EXPECT_EQ(bridge.memory_in_bytes(QStringLiteral("1234")), 4);
}

namespace
{
// The client's environment for the real library, made once per process: the library keeps
// its settings file and identity for the whole run, as it does in the GUI.
struct ClientEnvironment
{
    // Must run before the real library is used, because the library takes its paths and address
    // from these variables. The temporary stream closes at the end of its statement, so the
    // certificate is complete on disk. The final 1 in each setenv overrides values from the
    // developer's session, whose own settings stay untouched.
    ClientEnvironment()
    {
        std::filesystem::create_directories(dir / "storage" / "data");
        std::ofstream{dir / "storage" / "data" / "kestrovia_root_cert.pem"} << "ROOT PEM\n";
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("KESTROVIA_STORAGE", (dir / "storage").c_str(), 1);
        setenv("KESTROVIA_SERVER_ADDRESS", "unix:/tmp/kestrovia-gui-test.sock", 1);
    }
    // A function-local static is built on the first call and destroyed at process exit, so the
    // directory outlives both tests that use the library, whichever of them runs first.
    static ClientEnvironment& get()
    {
        static ClientEnvironment environment;
        return environment;
    }
    kestrovia::test::TempDir dir;
};
} // namespace

TEST(RealClientBridge, ServesTheClientCoresAddressIdentityAndSettings)
{
    const auto& environment = ClientEnvironment::get();
    ClientBridge bridge{QStringLiteral(KESTROVIA_CLIENTBRIDGE)};
    ASSERT_TRUE(bridge.is_ffi_available()) << bridge.ffi_load_error().value_or("");

    const auto address = bridge.get_server_address();
    EXPECT_EQ(address.kind, ServerAddress::Kind::unix_socket);
    EXPECT_EQ(address.host_or_path, "/tmp/kestrovia-gui-test.sock");

    const auto pair = bridge.get_cert_pair();
    EXPECT_THAT(pair.certificate.toStdString(), HasSubstr("BEGIN CERTIFICATE"));
    EXPECT_THAT(pair.key.toStdString(), HasSubstr("PRIVATE KEY"));
    // A second request gives the same certificate, so the identity is kept and not made anew for
    // each call.
    EXPECT_EQ(bridge.get_cert_pair().certificate, pair.certificate);
    EXPECT_EQ(bridge.get_root_cert(), "ROOT PEM\n");

    EXPECT_EQ(bridge.settings_file().toStdString(),
              (environment.dir / "config" / "kestrovia" / "kestrovia.conf").string());
    // Expects the default, so no other test in this process may store this key earlier: the
    // library keeps its settings for the whole run.
    EXPECT_EQ(bridge.get_setting(QStringLiteral("client.primary-name")), "primary");
    bridge.set_setting(QStringLiteral("client.primary-name"), QStringLiteral("web"));
    EXPECT_EQ(bridge.get_setting(QStringLiteral("client.primary-name")), "web");
    EXPECT_TRUE(
        std::filesystem::exists(environment.dir / "config" / "kestrovia" / "kestrovia.conf"));

    EXPECT_THROW(
        bridge.set_setting(QStringLiteral("client.primary-name"), QStringLiteral("not a host!")),
        BridgeArgumentError);
    // The rejected value left the stored one in place.
    EXPECT_EQ(bridge.get_setting(QStringLiteral("client.primary-name")), "web");
    EXPECT_EQ(error_of([&] { bridge.get_setting(QStringLiteral("local.driver")); }),
              R"(Invalid argument (key): client settings key not found: "local.driver")");
}

TEST(RealClientBridge, ConvertsSizesAndNamesMountsAndIds)
{
    // Needed even for plain conversions: this test may run first or alone, and the environment has
    // to be set before the library is used.
    ClientEnvironment::get();
    ClientBridge bridge{QStringLiteral(KESTROVIA_CLIENTBRIDGE)};
    ASSERT_TRUE(bridge.is_ffi_available()) << bridge.ffi_load_error().value_or("");

    EXPECT_EQ(bridge.human_readable_memory(1073741824), "1GiB");
    // 1610612736 is 1.5 * 1073741824. In the other direction, 512MiB is 512 * 1048576 = 536870912.
    EXPECT_EQ(bridge.human_readable_memory(1610612736), "1.5GiB");
    EXPECT_EQ(bridge.memory_in_bytes(QStringLiteral("1G")), 1073741824);
    EXPECT_EQ(bridge.memory_in_bytes(QStringLiteral("512MiB")), 536870912);
    EXPECT_EQ(bridge.memory_in_bytes(QStringLiteral("lots")), std::nullopt);
    // Only the last part of the source path is kept, under the fixed home directory.
    EXPECT_EQ(bridge.default_mount_target(QStringLiteral("/srv/work")), "/home/orlena/work");
    EXPECT_EQ(bridge.uid(), static_cast<std::int32_t>(::getuid()));
    EXPECT_EQ(bridge.gid(), static_cast<std::int32_t>(::getgid()));
    EXPECT_EQ(bridge.default_id(), -1);
    EXPECT_FALSE(bridge.kestrovia_version().isEmpty());

    const auto first = bridge.generate_petname({});
    EXPECT_THAT(first.toStdString(), testing::MatchesRegex("[a-z]+-[a-z]+"));
    // The first name is passed as in use, so even if the library happened to draw it again the
    // bridge must return another.
    EXPECT_NE(bridge.generate_petname({first}), first);
}
