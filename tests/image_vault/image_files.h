// Small image files for the vault's tests: text files, their .xz form and qcow2 images made by
// the real tools.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kestrovia::test
{
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary} << content;
}

// Writes `content` through an open descriptor, as the vault's writers do; fails the test when a
// write falls short.
inline void write_fd(int fd, const std::string& content)
{
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// Runs a tool to its end; fails the test with its output when it does not succeed.
inline void run_tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(120000)) << program.toStdString();
    ASSERT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
}

inline QString text(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// The .xz form of the file beside it (the file stays).
inline std::filesystem::path xz_of(const std::filesystem::path& file)
{
    run_tool("xz", {"-k", "-f", text(file)});
    return std::filesystem::path{file.string() + ".xz"};
}

// A qcow2 image of a few MiB; with a backing file, one that depends on it.
inline void make_qcow2(const std::filesystem::path& path, const std::string& backing_file = {})
{
    std::filesystem::create_directories(path.parent_path());
    QStringList arguments{"create", "-q", "-f", "qcow2"};
    if (!backing_file.empty())
        arguments << "-u"
                  << "-b" << QString::fromStdString(backing_file) << "-F"
                  << "raw";
    run_tool("qemu-img", arguments << text(path) << "4M");
}
} // namespace kestrovia::test
