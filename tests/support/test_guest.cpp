/*
 * Prepares what a test needs to boot a real virtual machine: a disk image built by a script, a
 * seed disc, an SSH key and a check of the host's tools. The image, disc and key steps all go
 * through run_command, which reports failure in its result; they turn a non-zero exit code, -1
 * included, into an exception that carries the program's output. The built image is shared by the
 * whole process, while the key and disc belong to the caller's directory. The key comes before the
 * disc, because its public line goes into the vendor-data.
 */
#include "support/test_guest.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrovia::test
{
namespace
{
std::string read_file(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    // An empty file sets failbit on `out`, not on `in`, and str() still returns an empty text, so
    // it does not count as an error.
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
    // The flush brings buffered write errors, such as a full disk, to light here; the destructor
    // would swallow them.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

// The digest of `file` in a SHA256SUMS file ("<digest>  <file>" lines).
std::string digest_of(const std::string& sums, const std::string& file)
{
    std::istringstream lines{sums};
    std::string digest, name;
    // Extraction splits at any run of whitespace, so the two spaces between the columns need no
    // care, but a file name with a space would put the pairs out of step.
    while (lines >> digest >> name)
        if (name == file)
            return digest;
    throw std::runtime_error("no digest of " + file + " in SHA256SUMS");
}

bool on_path(const char* program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// yaml-cpp's double-quoted form is what the daemon writes for texts with a colon.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        // A backslash goes before each quote and backslash, so a"b becomes "a\"b" and cannot end
        // the scalar early.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}
} // namespace

// Failures do not throw: exit_code keeps its initial -1 unless the program exits normally.
// Starting has its own limit of 10 seconds and a killed program gets 5 more to end, so a call can
// last longer than `timeout`.
CommandResult run_command(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout)
{
    QStringList arguments;
    for (const auto& arg : args)
        arguments << QString::fromStdString(arg);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(program), arguments);
    CommandResult result;
    if (!process.waitForStarted(10000))
    {
        result.output = program + ": " + process.errorString().toStdString();
        return result;
    }
    // The program reads end-of-file on its standard input, so one that asks a question does not
    // sit there until the timeout.
    process.closeWriteChannel();
    // Qt takes the limit as an int of milliseconds, which holds about 24 days; ten minutes is
    // 600000.
    if (!process.waitForFinished(static_cast<int>(timeout.count())))
    {
        process.kill();
        // Waiting after the kill lets the process be reaped and its last output be collected
        // before `process` is destroyed.
        process.waitForFinished(5000);
        result.output = process.readAll().toStdString() + "\n" + program + ": timed out";
        return result;
    }
    result.output = process.readAll().toStdString();
    // After a crash exitCode() has no meaning, so the result stays at -1.
    if (process.exitStatus() == QProcess::NormalExit)
        result.exit_code = process.exitCode();
    return result;
}

const TestGuestImage& test_guest_image()
{
    static std::once_flag once;
    static TestGuestImage image;
    // If the lambda throws, the flag stays unset: the caller gets the exception and the next call
    // tries the build again. Concurrent callers wait until the running attempt ends.
    std::call_once(
        once,
        []
        {
            const fs::path output = fs::path{KESTROVIA_BINARY_DIR} / "guest";
            // The first build may download the guest's packages; later ones take the cache.
            const auto built = run_command(KESTROVIA_GUEST_BUILD_SCRIPT,
                                           {"--output", output.string()}, std::chrono::minutes{10});
            if (built.exit_code != 0)
                throw std::runtime_error("the test guest did not build:\n" + built.output);
            const std::string sums = read_file(output / "SHA256SUMS");
            image.directory = output;
            image.qcow2 = output / "guest.qcow2";
            image.raw_xz = output / "guest.raw.xz";
            // A missing digest throws after the paths are set, but no caller sees the half-filled
            // image, since the exception leaves before the return.
            image.qcow2_sha256 = digest_of(sums, "guest.qcow2");
            image.raw_xz_sha256 = digest_of(sums, "guest.raw.xz");
        });
    return image;
}

fs::path ovmf_code()
{
    return "/usr/share/OVMF/OVMF_CODE_4M.fd";
}

fs::path ovmf_vars_template()
{
    return "/usr/share/OVMF/OVMF_VARS_4M.fd";
}

std::optional<std::string> missing_guest_boot_tools()
{
    // Checks stop at the first thing missing, programs before firmware, so the text names one item
    // even when several are absent.
    for (const char* program : {"qemu-system-x86_64", "qemu-img", "xorriso", "ssh", "ssh-keygen"})
        if (!on_path(program))
            return std::string{program} + " is not installed (scripts/setup installs it)";
    for (const auto& file : {ovmf_code(), ovmf_vars_template()})
        if (!fs::exists(file))
            return file.string() + " is missing (package ovmf)";
    return std::nullopt;
}

// Use a separate `dir` for each guest: files are overwritten but not removed, so a network-config
// from an earlier call would also go onto the next disc.
fs::path make_seed_iso(const fs::path& dir, const SeedOptions& options)
{
    const fs::path seed = dir / "seed";
    fs::create_directories(seed);
    write_file(seed / "meta-data", "#bootquill-config\ninstance-id: " + options.instance_id +
                                       "\nlocal-hostname: " + options.hostname +
                                       "\ncloud-name: kestrovia\n");

    std::string vendor =
        "#bootquill-config\n"
        "growpart:\n  mode: auto\n  devices:\n    - /\n  ignore_growroot_disabled: false\n"
        "users:\n  - default\n"
        "manage_etc_hosts: true\n"
        "ssh_authorized_keys:\n";
    // Each key becomes an unquoted list item under the ssh_authorized_keys line that ends the text
    // so far, so it must be a single line without its line feed.
    for (const auto& key : options.authorized_keys)
        vendor += "  - " + key + "\n";
    // The doubled backslash in `content` writes a backslash and an n into the document; the YAML
    // reader turns them into a line feed inside the double-quoted scalar.
    vendor += "timezone: \"\"\n"
              "system_info:\n  default_user:\n    name: " +
              options.user +
              "\n"
              "packages:\n  - seedwell\n"
              "write_files:\n  - path: /etc/seedwell/add-user-agent\n"
              "    content: \"kestrovia/version/test # written by Kestrovia\\n\"\n";
    write_file(seed / "vendor-data", vendor);
    write_file(seed / "user-data", options.user_data);

    if (options.mac_address)
    {
        write_file(seed / "network-config", "#bootquill-config\nversion: 2\nethernets:\n  eth0:\n"
                                            "    match:\n      macaddress: " +
                                                quoted(*options.mac_address) +
                                                "\n    dhcp4: true\n    dhcp-identifier: mac\n"
                                                "    set-name: eth0\n");
    }
    const fs::path iso = dir / "seed.iso";
    // The ISO lies beside the seed directory, not in it, so it does not pack itself. Joliet (-J)
    // and Rock Ridge (-r) preserve names such as meta-data, which plain ISO 9660 would alter.
    const auto made = run_command("xorriso", {"-as", "mkisofs", "-quiet", "-V", "bqdata", "-J",
                                              "-r", "-o", iso.string(), seed.string()});
    if (made.exit_code != 0)
        throw std::runtime_error("xorriso could not make the seed disc:\n" + made.output);
    return iso;
}

// ssh-keygen asks before it replaces an existing key, and run_command gives it no input to answer
// with, so a second key needs another directory.
SshKey make_ssh_key(const fs::path& dir, const std::string& comment)
{
    SshKey key{dir / "id_ed25519", {}};
    const auto made = run_command("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", comment,
                                                 "-f", key.private_key.string()});
    if (made.exit_code != 0)
        throw std::runtime_error("ssh-keygen failed:\n" + made.output);
    key.public_line = read_file(dir / "id_ed25519.pub");
    // The line end has to go because the line is placed inside a YAML list item; a carriage return
    // is dropped too.
    while (!key.public_line.empty() &&
           (key.public_line.back() == '\n' || key.public_line.back() == '\r'))
        key.public_line.pop_back();
    return key;
}
} // namespace kestrovia::test
