// The qemu-img layer against the real tool, and against a stand-in on PATH where a test needs to
// see the arguments or a failure.
#include "image_vault/image_files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/shared/qemu_img/image_format_probe.h>
#include <kestrovia/platform/backends/shared/qemu_img/qemu_img_utils.h>
#include <kestrovia/utils/memory_size.h>

#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace kb = kestrovia::backend;
namespace kt = kestrovia::test;
using testing::HasSubstr;
using testing::StartsWith;

namespace
{
// A qemu-img stand-in first on PATH: it logs its arguments one per line (a blank line after each
// run) and then runs `body`.
class FakeQemuImg
{
public:
    // The log and the script share one temporary directory, which goes before the old value of
    // PATH, so a program looked up by name still finds everything else there. `path` may read
    // `dir` because members are initialised in declaration order.
    explicit FakeQemuImg(const std::string& body)
        : path{"PATH", QByteArray::fromStdString(dir.path().string()) + ":" + qgetenv("PATH")}
    {
        // The arguments are logged before `body` runs, so a run that fails is recorded too, and
        // the exit status of `body` becomes that of the tool. Appending with >> keeps the runs in
        // order, and "$@" in quotes keeps an argument with spaces on one line.
        kt::write_file(dir / "qemu-img", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                             (dir / "log").string() + "'\necho >> '" +
                                             (dir / "log").string() + "'\n" + body + "\n");
        // A search of PATH passes over a file that is not executable, so without this the call
        // would fall through to the real qemu-img.
        fs::permissions(dir / "qemu-img", fs::perms::owner_all);
    }

    // No log exists until the first run. The test for dependent images relies on that reading as
    // empty text.
    std::string runs() const { return kt::read_file(dir / "log"); }

private:
    // Must stay above `path`, whose initialiser reads it. Destruction runs in reverse, so the
    // directory still exists while `path` is being destroyed.
    kt::TempDir dir;
    kt::ScopedEnv path;
};

// Turns the outcome of a call into text that can be compared whole or by prefix. A call that
// unexpectedly succeeds gives "no exception", which then fails the comparison and shows up in its
// output. Something thrown that is not a std::exception passes through.
std::string message_of(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no exception";
}
} // namespace

TEST(QemuImgUtils, readsFieldsOfTheImageInformation)
{
    kt::TempDir dir;
    kt::make_qcow2(dir / "disk.qcow2");
    EXPECT_EQ(kb::read_image_info_field(dir / "disk.qcow2", "format"), "qcow2");
    // Numbers come back as text: 4 MiB is 4 * 1024 * 1024 = 4194304. A member that is absent gives
    // empty text, not an exception.
    EXPECT_EQ(kb::read_image_info_field(dir / "disk.qcow2", "virtual-size"), "4194304");
    EXPECT_EQ(kb::read_image_info_field(dir / "disk.qcow2", "no-such-member"), "");
}

TEST(QemuImgUtils, tellsTheToolTheFormatFromTheHeader)
{
    kt::TempDir dir;
    // Zero bytes carry no format signature, so the header probe settles on raw. The format is then
    // handed over with -f, which stops qemu-img from guessing it from the content.
    kt::write_file(dir / "disk.img", std::string(4096, '\0'));
    FakeQemuImg tool{R"(echo '{"format": "raw"}')"};
    EXPECT_EQ(kb::read_image_info_field(dir / "disk.img", "format"), "raw");
    // The five arguments take a line each and the second newline at the end is the blank line that
    // closes a run, so this equality also proves that the tool ran exactly once.
    EXPECT_EQ(tool.runs(), "info\n-f\nraw\n--output=json\n" + (dir / "disk.img").string() + "\n\n");
}

TEST(QemuImgUtils, convertsOnlyWhatIsInAnotherFormat)
{
    kt::TempDir dir;
    // The content is qcow2 although the name says .img: the decision to convert rests on the
    // header, not on the extension.
    kt::make_qcow2(dir / "disk.img");
    const auto converted = kb::convert_image_format(dir / "disk.img", "raw");
    // The result takes the stem of the source and the target format as its extension. A raw file
    // is as long as the virtual size, hence the 4194304 bytes checked next.
    EXPECT_EQ(converted, dir / "disk.raw");
    EXPECT_EQ(fs::file_size(converted), 4194304u);
    EXPECT_EQ(kb::read_image_info_field(converted, "format"), "raw");
    EXPECT_TRUE(fs::exists(dir / "disk.img")) << "the source stays";

    // Asking for the format the image already has returns the source path itself, so a caller
    // can't assume that the result is a new file it may delete.
    EXPECT_EQ(kb::convert_image_format(dir / "disk.img", "qcow2"), dir / "disk.img");
    EXPECT_EQ(kb::convert_image_format(dir / "disk.img", "vhdx"), dir / "disk.vhdx");
    EXPECT_EQ(kb::read_image_info_field(dir / "disk.vhdx", "format"), "vhdx");
}

TEST(QemuImgUtils, aConversionRunsOnlyTheInfoStepWhenNothingIsToDo)
{
    kt::TempDir dir;
    kt::write_file(dir / "disk.img", "raw bytes");
    // Answers `info` and fails anything else with 3, so an unwanted conversion would surface as an
    // exception as well as in the log.
    FakeQemuImg tool{R"(case "$1" in info) echo '{"format": "raw"}';; *) exit 3;; esac)"};
    EXPECT_EQ(kb::convert_image_format(dir / "disk.img", "raw"), dir / "disk.img");
    EXPECT_THAT(tool.runs(), StartsWith("info\n"));
    EXPECT_EQ(tool.runs().find("convert"), std::string::npos);

    // A failed conversion leaves nothing behind, not even its partial output.
    const auto failure = message_of([&] { kb::convert_image_format(dir / "disk.img", ".vhdx"); });
    EXPECT_THAT(failure, StartsWith("Failed to convert image format: qemu-img failed (Process "
                                    "returned exit code: 3) with output:\n"));
    // The format goes to -O exactly as the caller gave it, here with its leading dot, while the
    // file name still gets a single dot: disk.vhdx, not disk..vhdx.
    EXPECT_THAT(tool.runs(), HasSubstr("convert\n-p\n-f\nraw\n-O\n.vhdx\n"));
    // The tool is given a temporary name ending in .converting and not the final one, so disk.vhdx
    // can't be mistaken for a finished image while it is being written.
    EXPECT_THAT(tool.runs(), HasSubstr((dir / "disk.vhdx").string() + ".converting\n"));
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, fs::directory_iterator{}), 1);
}

TEST(QemuImgUtils, reportsTheToolsErrorOutput)
{
    kt::TempDir dir;
    kt::write_file(dir / "disk.img", "raw bytes");
    // The text goes to standard error, and it has to reach the exception message together with the
    // exit code.
    FakeQemuImg tool{"echo 'could not open' >&2; exit 1"};
    EXPECT_EQ(message_of([&] { kb::read_image_info_field(dir / "disk.img", "format"); }),
              "Cannot read image info: qemu-img failed (Process returned exit code: 1) with "
              "output:\ncould not open\n");
    // Each operation puts its own prefix before the shared "qemu-img failed" text. The plain file
    // passes the header check, so these calls do get as far as starting the tool.
    EXPECT_THAT(message_of([&] { kb::amend_to_qcow2_v3(dir / "disk.img"); }),
                StartsWith("Failed to amend image to QCOW2 v3: qemu-img failed ("));
    EXPECT_THAT(message_of([&] { kb::list_image_snapshots(dir / "disk.img"); }),
                StartsWith("Cannot list snapshots from the image: "));
    EXPECT_THAT(message_of([&] { kb::delete_snapshot_from_image(dir / "disk.img", "s1"); }),
                StartsWith("Cannot delete snapshot from the image: "));
}

TEST(QemuImgUtils, resizesToTheByteCount)
{
    kt::TempDir dir;
    kt::make_qcow2(dir / "disk.qcow2");
    kb::resize_instance_image(kestrovia::MemorySize{"10GiB"}, dir / "disk.qcow2");
    // 10 GiB in bytes is 10 * 1073741824 = 10737418240.
    EXPECT_EQ(kb::read_image_info_field(dir / "disk.qcow2", "virtual-size"), "10737418240");
}

TEST(QemuImgUtils, findsSnapshotsByTheirTag)
{
    kt::TempDir dir;
    const auto image = dir / "disk.qcow2";
    kt::make_qcow2(image);
    // The second tag extends the first, so a search by prefix would confuse the two. As a regular
    // expression "s1.*" would match "s1.b", and "1" is the identifier qemu-img gives the first
    // snapshot, which is why the loop below tries both.
    kt::run_tool("qemu-img", {"snapshot", "-c", "s1", kt::text(image)});
    kt::run_tool("qemu-img", {"snapshot", "-c", "s1.b", kt::text(image)});

    EXPECT_THAT(kb::list_image_snapshots(image), HasSubstr("s1"));
    EXPECT_TRUE(kb::image_has_snapshot(image, "s1"));
    EXPECT_TRUE(kb::image_has_snapshot(image, "s1.b"));
    // Neither part of a tag, nor a pattern, nor the identifier column names a snapshot.
    for (const auto* tag : {"s", "s1.", "s1.*", "1", "ID", "TAG"})
        EXPECT_FALSE(kb::image_has_snapshot(image, tag)) << tag;

    kb::delete_snapshot_from_image(image, "s1");
    EXPECT_FALSE(kb::image_has_snapshot(image, "s1"));
    EXPECT_TRUE(kb::image_has_snapshot(image, "s1.b"));
}

TEST(QemuImgUtils, amendsAnOlderQcow2)
{
    kt::TempDir dir;
    const auto image = dir / "old.qcow2";
    // compat=0.10 creates the older version 2 header; "compat" reads 1.1 once the image is version
    // 3.
    kt::run_tool("qemu-img",
                 {"create", "-q", "-f", "qcow2", "-o", "compat=0.10", kt::text(image), "1M"});
    kb::amend_to_qcow2_v3(image);
    // A field that is itself an object comes back as compact JSON text, so the expected fragment
    // has no space after the colon.
    EXPECT_THAT(kb::read_image_info_field(image, "format-specific"),
                HasSubstr("\"compat\":\"1.1\""));
}

TEST(QemuImgUtils, refusesImagesThatDependOnOtherFiles)
{
    kt::TempDir dir;
    kt::make_qcow2(dir / "backed.qcow2", "/etc/hostname");
    kt::run_tool("qemu-img",
                 {"create", "-q", "-f", "qcow2", "-o", "data_file=" + kt::text(dir / "data.raw"),
                  kt::text(dir / "split.qcow2"), "1M"});

    // A backing file and an external data file are separate ways to depend on another file, each
    // with its own message. The first quotes the name found in the image.
    EXPECT_EQ(message_of([&] { kb::check_self_contained_image(dir / "backed.qcow2"); }),
              "The image " + (dir / "backed.qcow2").string() +
                  " names the backing file \"/etc/hostname\"; images that depend on other files "
                  "are refused");
    EXPECT_THAT(message_of([&] { kb::check_self_contained_image(dir / "split.qcow2"); }),
                HasSubstr("keeps its data in an external file"));

    // The tool is never started for them.
    FakeQemuImg tool{"exit 0"};
    for (const auto* name : {"backed.qcow2", "split.qcow2"})
    {
        EXPECT_THAT(message_of([&] { kb::read_image_info_field(dir / name, "format"); }),
                    StartsWith("Cannot read image info: The image "));
        // Conversion first reads the current format, so its refusal carries the prefix of the info
        // step. In the same way image_has_snapshot reports through the listing.
        EXPECT_THAT(message_of([&] { kb::convert_image_format(dir / name, "raw"); }),
                    StartsWith("Cannot read image info: The image "));
        EXPECT_THAT(message_of([&] { kb::image_has_snapshot(dir / name, "s1"); }),
                    StartsWith("Cannot list snapshots from the image: The image "));
    }
    EXPECT_EQ(tool.runs(), "");
}

TEST(QemuImgUtils, probesTheFormatFromTheHeader)
{
    kt::TempDir dir;
    struct Case
    {
        const char* create_format; // nullptr: a plain file
        const char* probed;
    };
    // The vmdk case is expected to probe as raw: a format the probe does not recognise is not an
    // error but counts as plain data.
    for (const auto& c :
         {Case{"qcow2", "qcow2"}, Case{"qcow", "qcow"}, Case{"vhdx", "vhdx"}, Case{"vpc", "vpc"},
          Case{"raw", "raw"}, Case{"vmdk", "raw"}, Case{nullptr, "raw"}})
    {
        const auto image =
            dir / (std::string{"disk-"} + (c.create_format ? c.create_format : "none"));
        // The plain file holds three bytes, one short of the four-byte qcow2 signature that begins
        // with them. A file too short for a full header must probe as raw and not fail.
        if (c.create_format)
            kt::run_tool("qemu-img",
                         {"create", "-q", "-f", c.create_format, kt::text(image), "1M"});
        else
            kt::write_file(image, "QFI");
        EXPECT_EQ(kb::probe_image_format(image), c.probed) << image;
        EXPECT_NO_THROW(kb::check_self_contained_image(image)) << image;
    }
    // An unreadable file must not fall back to raw as an unknown header does, or a wrong path
    // would look like a usable image.
    EXPECT_THROW(kb::probe_image_format(dir / "missing"), std::system_error);
}
