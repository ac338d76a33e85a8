/*
 * Checks the handler that keeps settings in a file: what it stores and returns, which keys it
 * serves, and how it reports a file it cannot use. The fixture gives each test its own temporary
 * directory and a handler with two specs, one boolean and one free text, and tests read or write
 * the file directly to see both sides. Further handlers over the same path play the next start or
 * an independent writer. The later tests cover a full disk, concurrent writers, leftovers of a
 * killed writer, the file's mode and open errors, and the last goes through the Settings registry.
 */
#include "mocks/mock_file_ops.h"
#include "support/capturing_logger.h"
#include "support/exception_message.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

#include <kestrovia/settings/persistent_settings_handler.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/settings/specs/basic_setting_spec.h>
#include <kestrovia/settings/specs/bool_setting_spec.h>
#include <kestrovia/settings/specs/settings_exception.h>

#include <QFile>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace kv = kestrovia;
using kestrovia::test::message_of;
using kestrovia::test::read_text;
using kestrovia::test::write_text;
namespace kt = kestrovia::test;
using testing::_;
using testing::A;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace
{
// The members depend on their order: file is built from dir, and handler from make_handler(),
// which reads file. Moving handler up would have it read a path that is not constructed yet.
struct PersistentSettings : testing::Test
{
    // Every call builds a fresh set of specs, because the set owns them through unique pointers
    // and is moved into the handler. Two handlers made here have nothing in common but the path.
    std::unique_ptr<kv::PersistentSettingsHandler> make_handler() const
    {
        kv::SettingSpec::Set specs;
        specs.insert(std::make_unique<kv::BoolSettingSpec>("local.privileged-mounts", "false"));
        specs.insert(std::make_unique<kv::BasicSettingSpec>("local.bridged-network", ""));
        return std::make_unique<kv::PersistentSettingsHandler>(
            QString::fromStdString(file.string()), std::move(specs));
    }

    kt::TempDir dir;
    std::filesystem::path file = dir / "kestroviad.conf";
    std::unique_ptr<kv::PersistentSettingsHandler> handler = make_handler();
};
} // namespace

TEST_F(PersistentSettings, aMissingFileGivesDefaultsAndStaysMissing)
{
    EXPECT_EQ(handler->get("local.privileged-mounts"), "false");
    EXPECT_EQ(handler->get("local.bridged-network"), "");
    // Reading gives the defaults without writing them, so the file does not appear until something
    // is set.
    EXPECT_FALSE(std::filesystem::exists(file));
    // The keys come out sorted, although the specs were inserted the other way round.
    EXPECT_THAT(handler->keys(), ElementsAre("local.bridged-network", "local.privileged-mounts"));
}

TEST_F(PersistentSettings, valuesGoToTheFileInTheirAcceptedForm)
{
    // The spec turns "yes" into "true", and that form is what reaches the file.
    handler->set("local.privileged-mounts", "yes");
    EXPECT_THAT(read_text(file), HasSubstr("local.privileged-mounts=true"));
    EXPECT_EQ(handler->get("local.privileged-mounts"), "true");

    // Another handler over the same file (the next daemon start) sees it.
    EXPECT_EQ(make_handler()->get("local.privileged-mounts"), "true");
}

// The settings facility would write through a link where the file should be: such a file is
// refused before anything is written, and what the link points to stays as it was.
TEST_F(PersistentSettings, aLinkInPlaceOfTheFileIsNeverWrittenThrough)
{
    // The target is a valid settings file, so nothing but the link itself can be the ground for
    // the refusal.
    const auto outside = dir / "outside.conf";
    write_text(outside, "[General]\nlocal.bridged-network=eth0\n");
    std::filesystem::create_symlink(outside, file);

    EXPECT_THAT(message_of<kv::PersistentSettingsException>(
                    [&] { handler->set("local.privileged-mounts", "true"); }),
                HasSubstr("the settings file is a symbolic link"));
    EXPECT_EQ(read_text(outside), "[General]\nlocal.bridged-network=eth0\n");
    // The link has to survive too: a change that replaced it with a regular file would leave the
    // target intact and still be wrong here.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
}

TEST_F(PersistentSettings, aRefusedValueLeavesTheFileAsItWas)
{
    handler->set("local.bridged-network", "eth0");
    // The whole text is compared, so a refused value may not even cause the file to be rewritten
    // in another form.
    const auto before = read_text(file);
    EXPECT_EQ(
        message_of<kv::InvalidSettingException>(
            [this] { handler->set("local.privileged-mounts", "maybe"); }),
        R"(Invalid setting 'local.privileged-mounts=maybe': Invalid value, try "true" or "false")");
    EXPECT_EQ(read_text(file), before);
}

TEST_F(PersistentSettings, anInvalidStoredValueIsResetWithAWarning)
{
    // The file is written after the handler was built, and the handler still sees it: values are
    // looked up in the file at the time of the call.
    write_text(file, "[General]\nlocal.privileged-mounts=maybe\nlocal.bridged-network=br0\n");
    kt::ScopedCapturingLogger logger;

    EXPECT_EQ(handler->get("local.privileged-mounts"), "false");
    EXPECT_TRUE(logger->contains(
        kv::logging::Level::warning, "settings",
        R"(Invalid setting 'local.privileged-mounts=maybe': Invalid value, try "true" or "false". Resetting 'local.privileged-mounts'.)"));
    // Resetting takes the key out of the file; the default is not written in its place. The other
    // key in the file is untouched.
    EXPECT_THAT(read_text(file), Not(HasSubstr("privileged-mounts")));
    EXPECT_EQ(handler->get("local.bridged-network"), "br0");
}

TEST_F(PersistentSettings, aValidStoredValueIsReturnedAsStored)
{
    // set() would have stored this as "true". A value that is already in the file is only checked
    // against its spec, and get() returns it with the capital letter it has there.
    write_text(file, "[General]\nlocal.privileged-mounts=Yes\n");
    EXPECT_EQ(handler->get("local.privileged-mounts"), "Yes");
}

TEST_F(PersistentSettings, keysWithoutASpecAreNotServed)
{
    EXPECT_EQ(message_of<kv::UnrecognizedSettingException>([this] { handler->get("local.other"); }),
              "Unrecognized settings key: 'local.other'");
    EXPECT_THROW(handler->set("local.other", "x"), kv::UnrecognizedSettingException);
    // The unknown key is refused before the file is touched, so the failed set() has not created
    // it.
    EXPECT_FALSE(std::filesystem::exists(file));

    // Without specs nothing is served, not even a key that another handler over the same path
    // knows.
    const kv::PersistentSettingsHandler empty{QString::fromStdString(file.string()), {}};
    EXPECT_TRUE(empty.keys().empty());
    EXPECT_THROW(empty.get("local.privileged-mounts"), kv::UnrecognizedSettingException);
}

TEST_F(PersistentSettings, fileFaultsHaveTheirOwnMessages)
{
    write_text(file, "this line is no setting\n");
    EXPECT_EQ(message_of<kv::PersistentSettingsException>(
                  [this] { handler->get("local.privileged-mounts"); }),
              "Unable to read settings: format error");

    // A settings file below a regular file can neither be read nor written.
    kv::SettingSpec::Set specs;
    specs.insert(std::make_unique<kv::BasicSettingSpec>("local.bridged-network", ""));
    // The parent of this path is the regular file written above, so opening it fails for root as
    // well, which mere permission bits would not ensure.
    kv::PersistentSettingsHandler blocked{QString::fromStdString((file / "x.conf").string()),
                                          std::move(specs)};
    EXPECT_EQ(message_of<kv::PersistentSettingsException>(
                  [&] { blocked.set("local.bridged-network", "eth0"); }),
              "Unable to read/write settings: access error (consider running with an "
              "administrative role)");
}

// A change that finds no room says so, not that another role might help; the file keeps what it
// held, reads go on, the refused change never takes effect later, and once there is room a
// change goes through.
TEST(PersistentSettingsOnAFullDisk, aChangeWithoutRoomNamesTheFullFileSystemAndChangesNothing)
{
    kt::TempDir dir;
    const auto folder = dir / "small";
    std::filesystem::create_directory(folder);
    // Held in an optional so that it can be created inside the try block and still last until the
    // end of the test. Declared after dir, it is destroyed before the directory it lies in.
    std::optional<kt::SmallFileSystem> small;
    try
    {
        small.emplace(folder, "1m");
    }
    catch (const std::runtime_error& e)
    {
        // Where such a file system cannot be set up, the test is skipped and does not count as
        // failed.
        GTEST_SKIP() << e.what();
    }
    const auto file = folder / "kestroviad.conf";
    kv::SettingSpec::Set specs;
    specs.insert(std::make_unique<kv::BasicSettingSpec>("local.bridged-network", ""));
    kv::PersistentSettingsHandler handler{QString::fromStdString(file.string()), std::move(specs)};
    handler.set("local.bridged-network", "eth0");
    // Taken while there was still room; the file must equal this text both after the refusal and
    // after the room is back.
    const auto before = read_text(file);

    kt::fill(folder / "filler");
    EXPECT_EQ(message_of<kv::PersistentSettingsException>(
                  [&] { handler.set("local.bridged-network", std::string(4096, 'x').c_str()); }),
              "Unable to read/write settings: no space left on " + folder.string());
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(handler.get("local.bridged-network"), "eth0");
    // The listing shows that the failed change left no partial copy beside the file.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator{folder})
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, testing::UnorderedElementsAre("kestroviad.conf", "filler"));

    // The refused change never comes back, not even once there is room.
    std::filesystem::remove(folder / "filler");
    EXPECT_EQ(handler.get("local.bridged-network"), "eth0");
    EXPECT_EQ(read_text(file), before);
    handler.set("local.bridged-network", "eth1");
    EXPECT_EQ(handler.get("local.bridged-network"), "eth1");
}

// Writers of one file that know nothing of each other (two client processes, say) lose none of
// each other's changes, and a reader sees the file whole at every moment.
TEST_F(PersistentSettings, writersThatDoNotKnowOfEachOtherLoseNothing)
{
    const auto other = make_handler();
    std::atomic_bool done{false};
    // The reader shares its handler with the first writer, so get() and set() on one handler also
    // run at the same time here. A file caught half written would make get() throw.
    std::thread reader{[&]
                       {
                           while (!done)
                               EXPECT_NO_THROW(handler->get("local.bridged-network"));
                       }};
    // Each writer changes only its own key. One that wrote back an older copy of the file would
    // undo the other's latest value.
    std::thread first{[&]
                      {
                          for (int i = 0; i < 50; ++i)
                              handler->set("local.bridged-network", QString::number(i));
                      }};
    for (int i = 0; i < 50; ++i)
        other->set("local.privileged-mounts", i % 2 ? "true" : "false");
    first.join();
    // The reader is stopped only after both writers are through, so it reads during all of their
    // changes.
    done = true;
    reader.join();

    // The last pass has i = 49: the first writer ends on "49", and since 49 is odd the other ends
    // on "true".
    EXPECT_EQ(handler->get("local.bridged-network"), "49");
    EXPECT_EQ(handler->get("local.privileged-mounts"), "true");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator{dir.path()})
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ElementsAre("kestroviad.conf"));
}

// A writer killed between its copy of the file and the rename leaves the copy, or the facility's
// own files for it, beside the file; the next change takes them away. Files that only look alike
// stay.
TEST_F(PersistentSettings, theNextChangeRemovesWhatAKilledWriterLeftBeside)
{
    handler->set("local.bridged-network", "eth0");
    // A leftover is known by a leading dot, the settings file's name, sixteen hex digits and
    // ".new", with or without a further suffix.
    const std::vector<std::string> left_by_a_kill{".kestroviad.conf.0123456789abcdef.new",
                                                  ".kestroviad.conf.fedcba9876543210.new.lock",
                                                  ".kestroviad.conf.00000000ffffffff.new.aBcDeF"};
    // Each of these misses one part of that pattern: the hex digits, the right file name, the
    // leading dot.
    const std::vector<std::string> others{".kestroviad.conf.new",
                                          ".other.conf.0123456789abcdef.new",
                                          "kestroviad.conf.0123456789abcdef.new"};
    for (const auto& name : left_by_a_kill)
        write_text(dir / name, "[General]\nlocal.bridged-network=eth9\n");
    for (const auto& name : others)
        write_text(dir / name, "kept");

    handler->set("local.privileged-mounts", "true");

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator{dir.path()})
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left,
                testing::UnorderedElementsAre("kestroviad.conf", others[0], others[1], others[2]));
    // The leftovers held eth9, so eth0 shows that they were removed and not taken over as
    // settings.
    EXPECT_EQ(handler->get("local.bridged-network"), "eth0");
}

// A change keeps the mode the file had, whatever the process's mask would let a new file have.
TEST_F(PersistentSettings, aChangeKeepsTheModeOfTheFile)
{
    for (const auto mode :
         {std::filesystem::perms{0600}, std::filesystem::perms{0640}, std::filesystem::perms{0664}})
    {
        SCOPED_TRACE(static_cast<int>(mode));
        write_text(file, "[General]\nlocal.bridged-network=eth0\n");
        std::filesystem::permissions(file, mode);
        // With this mask a file created with 0664 would end up as 0644, so the last mode survives
        // only if it is set explicitly. The mask belongs to the whole process and is put back
        // right after the change.
        const auto mask = ::umask(022);
        handler->set("local.privileged-mounts", "true");
        ::umask(mask);
        EXPECT_EQ(std::filesystem::status(file).permissions(), mode);
    }
}

// An unprivileged daemon finds a file it may not read (root reads everything); a daemon out of
// descriptors is told so, not sent looking for a role.
TEST_F(PersistentSettings, anUnreadableFileSaysWhyThoughTheFacilitySaysNothing)
{
    const struct
    {
        int error;
        const char* message;
    } cases[] = {
        {EACCES, "Unable to read settings: access error (consider running with an administrative "
                 "role)"},
        {EMFILE, "Unable to read settings: Too many open files"},
    };
    write_text(file, "[General]\nlocal.bridged-network=br0\n");
    for (const auto& [error, message] : cases)
    {
        SCOPED_TRACE(error);
        // Made anew in each pass, so one case's expectation does not reach into the next.
        kt::ReplacedSingleton<kv::FileOps, kt::MockFileOps> file_ops;
        // The action leaves the stream unopened and sets only errno, which is then the sole source
        // for the reason in the message. A<std::fstream&>() picks the overload of open that takes
        // such a stream.
        EXPECT_CALL(*file_ops, open(A<std::fstream&>(), _, _))
            .WillRepeatedly([error](std::fstream&, const std::filesystem::path&,
                                    std::ios_base::openmode) { errno = error; });
        EXPECT_EQ(message_of<kv::PersistentSettingsException>(
                      [this] { handler->get("local.bridged-network"); }),
                  message);
    }
}

TEST_F(PersistentSettings, roundTripThroughTheRegistry)
{
    // The registry is a singleton for the whole process, so it is emptied before the test, to
    // start without handlers from elsewhere, and again at the end, so that no handler for this
    // temporary file stays registered.
    kv::Singleton<kv::Settings>::reset();
    auto& settings = kv::Settings::instance();
    settings.register_handler(make_handler());

    settings.set("local.privileged-mounts", "on");
    EXPECT_TRUE(settings.get_as<bool>("local.privileged-mounts"));
    // The space in the value has to survive both ways: it is stored without quotes and read back
    // whole.
    settings.set("local.bridged-network", "Wi-Fi 2");
    EXPECT_EQ(settings.get("local.bridged-network"), "Wi-Fi 2");
    EXPECT_THAT(read_text(file), HasSubstr("local.bridged-network=Wi-Fi 2"));
    kv::Singleton<kv::Settings>::reset();
}
