/*
 * Checks a disk image reader against real files: qemu-img and xorriso make the images in a
 * temporary folder, and the format, sizes, parent and unsupported features read from them are
 * compared with qemu-img's own reading or with fixed values. Single images go through
 * probe_disk_image, whole parent chains through disk_chain, and truncated qcow2 files through
 * missing_part, which takes the probe's result as input. Errors are expected as std::system_error,
 * while features the reader does not handle come back as text in the result. Each test builds its
 * own images, so none depends on another having run.
 */
#include "disk_tools.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/linux/virtdisk/disk_image.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using hyperv::virtdisk::disk_chain;
using hyperv::virtdisk::ImageFormat;
using hyperv::virtdisk::missing_part;
using hyperv::virtdisk::probe_disk_image;

struct ProbeCase
{
    // Becomes the suffix of the generated test's name, so it must be unique among the cases and
    // hold only letters, digits or underscores.
    const char* name;
    QStringList create; // qemu-img arguments after "create -q", the file name last but one
    ImageFormat format;
    // In bytes. For qcow2 this is the cluster size.
    std::uint32_t block_size;
};

class DiskImageProbe : public testing::TestWithParam<ProbeCase>
{
protected:
    TempDir dir;
};

// The probe reads what qemu-img wrote, and agrees with qemu-img's own reading.
TEST_P(DiskImageProbe, agreesWithTheImageTool)
{
    const auto& param = GetParam();
    const auto path = dir / "disk";
    auto args = QStringList{"create", "-q"} + param.create;
    // Puts the file name before the size, the order qemu-img expects: "... -o block_size=33554432
    // 100M" becomes "... -o block_size=33554432 <path> 100M". A case whose last argument is not
    // the size would break this.
    args.insert(args.size() - 1, q(path));
    qemu_img(args);

    const auto image = probe_disk_image(path);
    const auto info = image_info(path);
    EXPECT_EQ(image.format, param.format);
    // The expected size comes from qemu-img and not from the case, because a format may round the
    // size asked for.
    EXPECT_EQ(image.virtual_size, info.at("virtual-size").as_int64());
    EXPECT_EQ(image.block_size, param.block_size);
    EXPECT_EQ(image.file_size, fs::file_size(path));
    EXPECT_FALSE(image.parent);
    EXPECT_EQ(image.unsupported, "");
}

// The shifts repeat the sizes given as options: 1u << 20 is 1048576, 32u << 20 is 33554432 and
// 128u << 10 is 131072. The vpc case passes no block size, so it expects the format's default of 2
// MiB.
INSTANTIATE_TEST_SUITE_P(
    Formats, DiskImageProbe,
    testing::Values(ProbeCase{"vhdx",
                              {"-f", "vhdx", "-o", "subformat=dynamic,block_size=1048576", "3G"},
                              ImageFormat::vhdx,
                              1u << 20},
                    ProbeCase{"vhdx32m",
                              {"-f", "vhdx", "-o", "block_size=33554432", "100M"},
                              ImageFormat::vhdx,
                              32u << 20},
                    ProbeCase{"qcow2",
                              {"-f", "qcow2", "-o", "cluster_size=131072", "1G"},
                              ImageFormat::qcow2,
                              128u << 10},
                    ProbeCase{"vpc",
                              {"-f", "vpc", "-o", "subformat=dynamic", "64M"},
                              ImageFormat::vhd,
                              2u << 20}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(DiskImageProbeChains, aChildRecordsItsParentAsAnAbsolutePath)
{
    TempDir dir;
    fs::create_directories(dir / "base");
    qemu_img({"create", "-q", "-f", "vhdx", q(dir / "base/base.vhdx"), "1G"});
    // A relative backing name is resolved against the child's folder, as QEMU does.
    qemu_img({"create", "-q", "-f", "qcow2", "-b", "base/base.vhdx", "-F", "vhdx",
              q(dir / "child.avhdx")});
    qemu_img({"create", "-q", "-f", "qcow2", "-b", q(dir / "child.avhdx"), "-F", "qcow2",
              q(dir / "grandchild.avhdx")});

    // The chain runs from the disk asked for down to its root: grandchild, child, base.
    const auto chain = disk_chain(dir / "grandchild.avhdx");
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].image.format, ImageFormat::qcow2);
    EXPECT_EQ(chain[0].image.parent, dir / "child.avhdx");
    EXPECT_EQ(chain[1].image.parent, dir / "base/base.vhdx");
    EXPECT_EQ(chain[2].path, dir / "base/base.vhdx");
    EXPECT_EQ(chain[2].image.format, ImageFormat::vhdx);
    // Neither child was given a size, so both take it from the backing disk: 1G is 1u << 30 bytes.
    EXPECT_EQ(chain[0].image.virtual_size, 1u << 30);
}

TEST(DiskImageProbeChains, aLoopOrAMissingParentIsAnError)
{
    TempDir dir;
    // The loop needs two steps, since b can only be made over an existing a. Afterwards rebase -u
    // rewrites just the backing name in a, without reading b's data, which leaves b -> a -> b.
    qemu_img({"create", "-q", "-f", "qcow2", q(dir / "a"), "1M"});
    qemu_img({"create", "-q", "-f", "qcow2", "-b", q(dir / "a"), "-F", "qcow2", q(dir / "b")});
    qemu_img(
        {"rebase", "-q", "-u", "-f", "qcow2", "-b", q(dir / "b"), "-F", "qcow2", q(dir / "a")});
    try
    {
        disk_chain(dir / "b");
        ADD_FAILURE() << "a chain that loops was followed";
    }
    catch (const std::system_error& e)
    {
        EXPECT_EQ(e.code().value(), ELOOP);
    }

    // With -u the backing file is not opened, so a missing one is accepted; the size then has to
    // be given, as there is no parent to take it from.
    qemu_img({"create", "-q", "-f", "qcow2", "-b", q(dir / "gone"), "-F", "qcow2", "-u",
              q(dir / "orphan"), "1M"});
    try
    {
        disk_chain(dir / "orphan");
        ADD_FAILURE() << "a missing parent went unnoticed";
    }
    catch (const std::system_error& e)
    {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

// Images that QEMU would read beyond the file itself are never taken as plain disks.
TEST(DiskImageProbeChains, imagesThatNameOtherDataAreUnsupported)
{
    TempDir dir;
    qemu_img({"create", "-q", "-f", "qcow2", "-o", "data_file=" + q(dir / "data"), q(dir / "ext"),
              "1M"});
    EXPECT_THAT(probe_disk_image(dir / "ext").unsupported, testing::HasSubstr("data file"));

    qemu_img({"create", "-q", "-f", "qcow2", "-u", "-b", "json:{\"driver\":\"file\"}", "-F", "raw",
              q(dir / "protocol"), "1M"});
    const auto image = probe_disk_image(dir / "protocol");
    // A backing name that is not a plain path must not show up as a parent, or a caller would
    // follow it as a file.
    EXPECT_FALSE(image.parent);
    EXPECT_THAT(image.unsupported, testing::HasSubstr("plain file"));
}

// A qcow2 child cut short at each of its parts, laid out as qemu-img and QEMU write them: the
// header (whose fields, read short, would name no table at all), the refcount table and block, the
// L1 table (16 bytes), then for each of the two writes an L2 table and the data cluster. What it
// holds is found as qemu-img check finds it: a cut that leaves a table part-written or a cluster
// without its beginning is found, one inside the last cluster (read as zeros) is not.
TEST(DiskImageCutShort, isFoundWhereQemuImgCheckFindsIt)
{
    TempDir dir;
    qemu_img({"create", "-q", "-f", "vhdx", q(dir / "base.vhdx"), "1G"});
    qemu_img({"create", "-q", "-f", "qcow2", "-b", q(dir / "base.vhdx"), "-F", "vhdx",
              q(dir / "whole.avhdx")});
    EXPECT_EQ(missing_part(dir / "whole.avhdx", probe_disk_image(dir / "whole.avhdx")),
              std::nullopt)
        << "a fresh child, whose file ends inside its L1 table's cluster";
    // Clusters are 64 KiB, so one L2 table of 8192 eight-byte entries maps 512 MiB. Offset 4096
    // falls under the first L1 entry and 600M under the second, which makes each write allocate
    // its own L2 table and data cluster.
    ASSERT_TRUE(qemu_io(dir / "whole.avhdx", "qcow2", false, 0x33, "4096", "4096"));
    ASSERT_TRUE(qemu_io(dir / "whole.avhdx", "qcow2", false, 0x44, "600M", "4096"));
    // Eight clusters: header 0, refcount table 1, refcount block 2, L1 table 3, L2 table 4, data
    // 5, L2 table 6, data 7. The cuts below are offsets into this order, so another layout would
    // make them meaningless.
    ASSERT_EQ(fs::file_size(dir / "whole.avhdx"), 8u << 16) << "the layout this test cuts";

    struct Cut
    {
        const char* what;
        std::uintmax_t size;
        const char* found; // empty when the disk holds all it names
    };
    // Sizes are a cluster number times 64 KiB, plus a part of that cluster. (3u << 16) + 12 keeps
    // 12 of the L1 table's 16 bytes, so its second entry is half there. 7u << 16 is 458752, where
    // the last data cluster would begin, so none of it is left; half a cluster more keeps its
    // beginning, and nothing counts as missing.
    for (const auto& cut : std::vector<Cut>{
             {"nothing", 8u << 16, ""},
             {"the header, past its L1 table's size", 36, "the header at byte 0"},
             {"the L1 table's second entry", (3u << 16) + 12, "the L1 table at byte 196608"},
             {"the refcount block", (2u << 16), "a refcount block at byte 131072"},
             {"half of the second L2 table", (6u << 16) + (1u << 15), "an L2 table at byte 393216"},
             {"the last data cluster", 7u << 16,
              "the disk's data from byte 629145600 are at byte 458752"},
             {"half of the last data cluster", (7u << 16) + (1u << 15), ""},
         })
    {
        SCOPED_TRACE(cut.what);
        const auto disk = dir / "cut.avhdx";
        // Every cut starts from the whole disk again; cutting the previous copy further would mix
        // the cases, and a shortened file cannot grow its data back.
        fs::copy_file(dir / "whole.avhdx", disk, fs::copy_options::overwrite_existing);
        fs::resize_file(disk, cut.size);

        // The probe has to return even for a file of 36 bytes, because missing_part is what
        // reports the damage.
        const auto missing = missing_part(disk, probe_disk_image(disk));
        const auto check = run_tool("qemu-img", {"check", "-q", q(disk)});
        if (*cut.found)
        {
            // Fatal, because the next line dereferences the optional.
            ASSERT_TRUE(missing);
            EXPECT_THAT(*missing, testing::HasSubstr(cut.found));
            EXPECT_NE(check.exit_code, 0) << "qemu-img check finds the disk whole";
        }
        else
        {
            EXPECT_EQ(missing, std::nullopt);
            EXPECT_EQ(check.exit_code, 0) << check.output << check.errors;
        }
    }
}

TEST(DiskImageProbeChains, otherFilesAreKnownByTheirSignature)
{
    TempDir dir;
    // The temporary stream is closed at the end of the statement, so all 64 KiB are in the file
    // before the probe opens it.
    std::ofstream{dir / "raw"} << std::string(1 << 16, '\0');
    EXPECT_EQ(probe_disk_image(dir / "raw").format, ImageFormat::unknown);
    std::ofstream{dir / "empty"};
    EXPECT_EQ(probe_disk_image(dir / "empty").format, ImageFormat::unknown);

    fs::create_directories(dir / "seed");
    std::ofstream{dir / "seed/meta-data"} << "instance-id: x\n";
    const auto iso = run_tool("xorriso", {"-as", "mkisofs", "-V", "bqdata", "-J", "-r", "-o",
                                          q(dir / "seed.iso"), q(dir / "seed")});
    ASSERT_EQ(iso.exit_code, 0) << iso.errors;
    EXPECT_EQ(probe_disk_image(dir / "seed.iso").format, ImageFormat::iso);

    // A file that cannot be opened is an error, unlike an empty or unrecognised one, which is
    // reported as unknown.
    EXPECT_THROW(probe_disk_image(dir / "missing"), std::system_error);
}
} // namespace
} // namespace kestrovia::test
