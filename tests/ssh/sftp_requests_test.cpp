// The SFTP requests that the Libssh layer keeps in flight, renames and limits, against a real
// OpenSSH server: each wait gets its own request's answer in whatever order the waits come, and
// libssh's own calls work on the session afterwards.
#include "sftp_test_support.h"
#include "support/file_text.h"

#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/sftp_wrappers.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <vector>

using namespace testing;

namespace kestrovia::test
{
namespace
{
constexpr size_t piece = 128 * 1024;

// The packets a session sends and receives while this lives.
struct PacketCount
{
    explicit PacketCount(ssh_session session) : session{session}
    {
        ::ssh_set_counters(session, &bytes, &packets);
    }
    ~PacketCount() { ::ssh_set_counters(session, nullptr, nullptr); }
    PacketCount(const PacketCount&) = delete;
    PacketCount& operator=(const PacketCount&) = delete;

    ssh_session session;
    ssh_counter_struct bytes{};
    ssh_counter_struct packets{};
};

class SFTPRequestsTest : public SFTPTest
{
protected:
    SFTPRequestsTest() { lib.sftp_init(sftp.get()); }

    SFTPFileUPtr open(const fs::path& path, int access)
    {
        return kv_sftp_open(sftp.get(), path.string().c_str(), access, 0644);
    }

    Libssh& lib = Libssh::instance();
    SSHClientKeyProvider key{sshd.client_private_key()};
    PlainSSHSession session{sshd.host(), sshd.port(), sshd.user(), key};
    SFTPSessionUPtr sftp{kv_sftp_new(session.native_handle())};
};

TEST_F(SFTPRequestsTest, each_wait_gets_the_answer_to_its_own_request_in_any_order)
{
    const auto content = random_bytes(8 * piece + 100, 5);
    write_file(remote / "source", content);
    const auto source = open(remote / "source", O_RDONLY);
    ASSERT_TRUE(source);

    // Nine reads, the last one short and one past the end, waited for from the last to the first.
    std::vector<sftp_aio> reads(10);
    for (auto& read : reads)
        ASSERT_EQ(lib.sftp_aio_begin_read(source.get(), piece, &read), static_cast<ssize_t>(piece));
    std::vector<char> buffer(piece);
    for (size_t i = reads.size(); i-- > 0;)
    {
        const auto expected = i * piece < content.size() ? content.substr(i * piece, piece) : "";
        ASSERT_EQ(lib.sftp_aio_wait_read(&reads[i], buffer.data(), buffer.size()),
                  static_cast<ssize_t>(expected.size()))
            << i;
        EXPECT_TRUE(std::string(buffer.data(), expected.size()) == expected) << i;
        EXPECT_EQ(reads[i], nullptr);
    }

    // Writes at their offsets, then a mode change behind them, waited for in reverse too.
    const auto target = open(remote / "target", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(target);
    std::vector<sftp_aio> writes(4);
    for (size_t i = 0; i < writes.size(); ++i)
        ASSERT_EQ(
            lib.sftp_aio_begin_write(target.get(), content.data() + i * piece, piece, &writes[i]),
            static_cast<ssize_t>(piece));
    sftp_aio chmod = nullptr;
    ASSERT_EQ(lib.sftp_aio_begin_chmod(target.get(), 0600, &chmod), 0);
    EXPECT_EQ(lib.sftp_aio_wait_write(&chmod), 0);
    for (size_t i = writes.size(); i-- > 0;)
        EXPECT_EQ(lib.sftp_aio_wait_write(&writes[i]), static_cast<ssize_t>(piece)) << i;
    EXPECT_TRUE(read_file(remote / "target") == content.substr(0, 4 * piece));
    EXPECT_EQ(mode_of(remote / "target"), 0600u);

    // A request freed before its wait is passed over when its answer comes.
    lib.sftp_seek64(source.get(), 0);
    sftp_aio dropped = nullptr;
    ASSERT_GT(lib.sftp_aio_begin_read(source.get(), piece, &dropped), 0);
    lib.sftp_aio_free(dropped);
    sftp_aio kept = nullptr;
    ASSERT_GT(lib.sftp_aio_begin_read(source.get(), piece, &kept), 0);
    ASSERT_EQ(lib.sftp_aio_wait_read(&kept, buffer.data(), buffer.size()),
              static_cast<ssize_t>(piece));
    EXPECT_TRUE(std::string(buffer.data(), piece) == content.substr(piece, piece));

    // libssh's own calls find the channel as they left it.
    const auto attributes = kv_sftp_stat(sftp.get(), (remote / "source").string().c_str());
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, content.size());
}

// A write's fields ride in the packet of its first data: eight writes of 128 KiB fill five of
// OpenSSH's 32 KiB packets each, where fields sent apart would add a sixth to every one.
TEST_F(SFTPRequestsTest, a_write_costs_the_connection_no_packet_beyond_its_data)
{
    const auto content = random_bytes(8 * piece, 9);
    const auto target = open(remote / "target", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(target);

    const PacketCount sent{session.native_handle()};
    std::vector<sftp_aio> writes(8);
    for (size_t i = 0; i < writes.size(); ++i)
        ASSERT_EQ(
            lib.sftp_aio_begin_write(target.get(), content.data() + i * piece, piece, &writes[i]),
            static_cast<ssize_t>(piece));
    for (auto& write : writes)
        EXPECT_EQ(lib.sftp_aio_wait_write(&write), static_cast<ssize_t>(piece));

    EXPECT_EQ(sent.packets.out_packets, writes.size() * 5);
    EXPECT_TRUE(read_file(remote / "target") == content);
}

TEST_F(SFTPRequestsTest, a_refused_request_fails_alone_with_the_servers_answer)
{
    write_file(remote / "file", "content");
    const auto file = open(remote / "file", O_RDONLY);
    ASSERT_TRUE(file);

    // A write through a handle opened for reading.
    sftp_aio write = nullptr;
    ASSERT_EQ(lib.sftp_aio_begin_write(file.get(), "x", 1, &write), 1);
    EXPECT_EQ(lib.sftp_aio_wait_write(&write), SSH_ERROR);
    EXPECT_EQ(write, nullptr);
    EXPECT_THAT(lib.sftp_request_error(sftp.get()), StartsWith("SFTP server: "));
    EXPECT_NE(lib.sftp_get_error(sftp.get()), SSH_FX_OK);
    EXPECT_EQ(read_file(remote / "file"), "content");

    // The session goes on: the same handle still reads.
    lib.sftp_seek64(file.get(), 0);
    sftp_aio read = nullptr;
    ASSERT_GT(lib.sftp_aio_begin_read(file.get(), piece, &read), 0);
    std::vector<char> buffer(piece);
    ASSERT_EQ(lib.sftp_aio_wait_read(&read, buffer.data(), buffer.size()), 7);
    EXPECT_EQ(std::string(buffer.data(), 7), "content");
}

TEST_F(SFTPRequestsTest, a_rename_replaces_its_target_and_the_limits_are_the_servers)
{
    write_file(remote / "new", "new");
    write_file(remote / "old", "old");
    ASSERT_EQ(lib.sftp_rename(sftp.get(), (remote / "new").string().c_str(),
                              (remote / "old").string().c_str()),
              0);
    EXPECT_EQ(read_file(remote / "old"), "new");
    EXPECT_FALSE(fs::exists(remote / "new"));

    EXPECT_NE(lib.sftp_rename(sftp.get(), (remote / "new").string().c_str(),
                              (remote / "old").string().c_str()),
              0);
    EXPECT_THAT(lib.sftp_request_error(sftp.get()), StartsWith("SFTP server: "));

    // OpenSSH announces its limits; they are well beyond the 32 KiB that every server takes.
    const auto limits = kv_sftp_limits(sftp.get());
    ASSERT_TRUE(limits);
    EXPECT_GT(limits->max_read_length, 32768u);
    EXPECT_GT(limits->max_write_length, 32768u);
}
// Listings kept in flight: two folders read side by side, one of them longer than the server puts
// in one reply, each entry with its type as seen without following links; a folder that is not
// there fails alone.
TEST_F(SFTPRequestsTest, listings_in_flight_give_every_entry_with_its_type)
{
    fs::create_directories(remote / "big");
    for (int i = 0; i < 250; ++i)
        write_file(remote / "big" / fmt::format("f{}", i), "x");
    fs::create_directories(remote / "mixed" / "folder");
    write_file(remote / "mixed" / "file", "x");
    fs::create_symlink("file", remote / "mixed" / "link");
    fs::create_symlink("folder", remote / "mixed" / "folder-link");

    std::vector<sftp_file> folders;
    std::vector<sftp_aio> opens(3);
    const std::vector<fs::path> paths{remote / "big", remote / "mixed", remote / "missing"};
    for (size_t i = 0; i < paths.size(); ++i)
        ASSERT_EQ(lib.sftp_aio_begin_opendir(sftp.get(), paths[i].c_str(), &opens[i]), SSH_OK);
    EXPECT_EQ(lib.sftp_aio_wait_open(&opens[2], paths[2].c_str()), nullptr);
    EXPECT_EQ(lib.sftp_get_error(sftp.get()), SSH_FX_NO_SUCH_FILE);
    for (size_t i = 0; i < 2; ++i)
    {
        folders.push_back(lib.sftp_aio_wait_open(&opens[i], paths[i].c_str()));
        ASSERT_TRUE(folders.back()) << i;
    }

    // Each folder's next read goes out before the other's answer is taken.
    std::vector<std::vector<SFTPListedEntry>> entries(2);
    std::vector<sftp_aio> reads(2);
    std::vector<bool> ended(2, false);
    int replies = 0;
    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ(lib.sftp_aio_begin_readdir(folders[i], &reads[i]), SSH_OK);
    while (!ended[0] || !ended[1])
        for (size_t i = 2; i-- > 0;)
        {
            if (ended[i])
                continue;
            const auto got = lib.sftp_aio_wait_names(&reads[i], entries[i]);
            ASSERT_GE(got, 0) << lib.sftp_request_error(sftp.get());
            ended[i] = got == 0;
            replies += got;
            if (!ended[i])
            {
                ASSERT_EQ(lib.sftp_aio_begin_readdir(folders[i], &reads[i]), SSH_OK);
            }
        }
    EXPECT_GT(replies, 3); // the long folder took more than one
    for (auto* folder : folders)
    {
        sftp_aio close = nullptr;
        ASSERT_EQ(lib.sftp_aio_begin_close(folder, &close), SSH_OK);
        EXPECT_EQ(lib.sftp_aio_wait_write(&close), 0);
    }

    const auto names_and_types = [](const std::vector<SFTPListedEntry>& listed)
    {
        std::vector<std::pair<std::string, uint8_t>> pairs;
        for (const auto& entry : listed)
            pairs.emplace_back(entry.name, entry.type);
        return pairs;
    };
    EXPECT_EQ(entries[0].size(), 252u);
    EXPECT_THAT(names_and_types(entries[0]), Contains(Pair("f249", SSH_FILEXFER_TYPE_REGULAR)));
    EXPECT_THAT(names_and_types(entries[1]),
                UnorderedElementsAre(Pair(".", SSH_FILEXFER_TYPE_DIRECTORY),
                                     Pair("..", SSH_FILEXFER_TYPE_DIRECTORY),
                                     Pair("folder", SSH_FILEXFER_TYPE_DIRECTORY),
                                     Pair("file", SSH_FILEXFER_TYPE_REGULAR),
                                     Pair("link", SSH_FILEXFER_TYPE_SYMLINK),
                                     Pair("folder-link", SSH_FILEXFER_TYPE_SYMLINK)));
    // Each entry's permission bits come with it, as the server's own look saw them.
    for (const auto& entry : entries[1])
    {
        if (entry.name == "file")
        {
            EXPECT_EQ(entry.permissions.value_or(0), mode_of(remote / "mixed" / "file"));
        }
    }

    // libssh's own calls find the channel as they left it.
    EXPECT_TRUE(kv_sftp_stat(sftp.get(), (remote / "mixed" / "file").string().c_str()));
}
} // namespace
} // namespace kestrovia::test
