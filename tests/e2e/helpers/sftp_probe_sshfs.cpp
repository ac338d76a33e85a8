// Stands in the guest between the mount server and the real sshfs: "sftp_probe_sshfs <sshfs>
// <arguments>" runs sshfs with them and passes every SFTP packet on unchanged in both directions.
// Once the handshake is through, it asks the server a few questions of its own on the same
// session (a packet of a type no version of the protocol has, and a read of 1 MiB of
// "<source>/big") and writes the answers to /tmp/sftp-probe.log; sshfs never sees them. Without a
// source argument (":<folder>") it is sshfs itself.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Replies are matched to the probe's own questions by these ids alone, so none may equal an id
// that sshfs has in flight.
constexpr uint32_t unknown_id = 0xfffff001;
constexpr uint32_t open_id = 0xfffff002;
constexpr uint32_t read_id = 0xfffff003;
constexpr uint32_t close_id = 0xfffff004;

std::string u32(uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

uint32_t u32_at(const std::string& bytes, std::size_t offset)
{
    // Big-endian, as SFTP sends it: bytes 00 00 01 02 give 258. Reading stops at the end of the
    // string, so an offset past it gives 0. The unsigned cast keeps a byte of 0x80 or more from
    // extending its sign over the higher bits.
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && offset + i < bytes.size(); ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

std::string str(const std::string& text)
{
    return u32(static_cast<uint32_t>(text.size())) + text;
}

std::string packet(uint8_t type, uint32_t id, const std::string& fields)
{
    // The length field counts the type byte, the four id bytes and the fields, but not itself:
    // str("probe") is 9 bytes, so the field holds 14 and the packet takes 18.
    return u32(static_cast<uint32_t>(5 + fields.size())) + static_cast<char>(type) + u32(id) +
           fields;
}

bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        // A pipe may take only part of the bytes, so the loop continues from where the last write
        // ended.
        const auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Whole packets out of a stream, as they complete.
struct Framer
{
    std::string buffer;
    bool next(std::string& packet)
    {
        if (buffer.size() < 4)
            return false;
        // The length field leaves out its own four bytes. An incomplete packet stays in the buffer
        // until a later read brings the rest.
        const auto length = std::size_t{u32_at(buffer, 0)} + 4;
        if (buffer.size() < length)
            return false;
        packet = buffer.substr(0, length);
        buffer.erase(0, length);
        return true;
    }
};

void note(const std::string& line)
{
    if (auto* log = std::fopen("/tmp/sftp-probe.log", "a"))
    {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string source;
    // Options come after the program's path, and the last argument that starts with a colon wins:
    // ":/data" gives "/data".
    for (int i = 2; i < argc; ++i)
        if (argv[i][0] == ':')
            source = argv[i] + 1;
    if (source.empty())
    {
        ::execv(argv[1], argv + 1);
        return 127;
    }

    int to_sshfs[2];
    int from_sshfs[2];
    if (::pipe(to_sshfs) != 0 || ::pipe(from_sshfs) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::dup2(to_sshfs[0], 0);
        ::dup2(from_sshfs[1], 1);
        // If the child kept its copy of to_sshfs[1], its standard input would never reach end of
        // file when the parent closes that pipe.
        for (const int fd : {to_sshfs[0], to_sshfs[1], from_sshfs[0], from_sshfs[1]})
            ::close(fd);
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    ::close(to_sshfs[0]);
    ::close(from_sshfs[1]);

    Framer from_server;
    Framer from_child;
    bool handshake_seen = false;
    std::string handle;
    char chunk[65536];
    for (;;)
    {
        pollfd fds[2]{{0, POLLIN, 0}, {from_sshfs[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
        {
            const auto got = ::read(0, chunk, sizeof chunk);
            if (got <= 0)
                break;
            from_server.buffer.append(chunk, static_cast<std::size_t>(got));
            for (std::string p; from_server.next(p);)
            {
                // The id follows the length and the type. A VERSION packet carries its version
                // number there instead, which matches none of the probe's ids, so it is passed on.
                const auto id = p.size() >= 9 ? u32_at(p, 5) : 0;
                const auto type = static_cast<uint8_t>(p.size() > 4 ? p[4] : 0);
                if (id == unknown_id)
                    note("unknown " + std::to_string(type) + " " + std::to_string(u32_at(p, 9)) +
                         " " + p.substr(17, u32_at(p, 13)));
                else if (id == open_id && type == 102) // SSH_FXP_HANDLE
                {
                    // The handle keeps its length prefix, so it can go into the read and close
                    // requests as it is.
                    handle = p.substr(9, 4 + u32_at(p, 9));
                    // The two zeros are the halves of the 64-bit offset; the last field asks for
                    // 1048576 bytes.
                    write_all(1, packet(5, read_id, handle + u32(0) + u32(0) + u32(1 << 20)));
                }
                else if (id == open_id)
                    note("open " + std::to_string(type) + " " + std::to_string(u32_at(p, 9)));
                else if (id == read_id)
                {
                    // The second number is the count of bytes for a DATA reply (103), but the
                    // error code for a STATUS reply (101).
                    note("read " + std::to_string(type) + " " + std::to_string(u32_at(p, 9)));
                    write_all(1, packet(4, close_id, handle));
                }
                else if (id != close_id && !write_all(to_sshfs[1], p))
                    break;
                if (!handshake_seen && type == 2) // SSH_FXP_VERSION
                {
                    // The questions go out once, after VERSION was handed to sshfs, because a
                    // server takes no requests before the handshake.
                    handshake_seen = true;
                    write_all(1, packet(99, unknown_id, str("probe")));
                    write_all(1, packet(3, open_id, str(source + "/big") + u32(1) + u32(0)));
                }
            }
        }
        if (fds[1].revents)
        {
            const auto got = ::read(from_sshfs[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            from_child.buffer.append(chunk, static_cast<std::size_t>(got));
            // Only whole packets are forwarded, so the probe's own requests on the same descriptor
            // never land inside one from sshfs.
            for (std::string p; from_child.next(p);)
                if (!write_all(1, p))
                    break;
        }
    }
    ::close(to_sshfs[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The caller gets the exit code of sshfs, or 1 if a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
