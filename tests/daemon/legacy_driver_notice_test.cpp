/*
 * Checks the warning that send_legacy_driver_warning writes to a client's reply stream when
 * local.driver names a deprecated driver. A mocked Settings object supplies the driver name and a
 * fake stream records the replies, so each test sets a name, makes the call and looks at what was
 * recorded. The setting is read again on each call, which lets a test change it between calls on
 * one stream.
 */
#include "legacy_driver_notice.h"
#include "mocks/fake_server_reader_writer.h"
#include "mocks/mock_settings.h"
#include "support/replaced_singleton.h"

#include <kestrovia/rpc/kestrovia.pb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv = kestrovia;
using namespace testing;

namespace
{
// Compared character by character with the log line sent, including the two line breaks at the
// end.
const std::string hyperv_notice =
    "*** Warning! The Hyper-V driver is deprecated and will be removed in an upcoming release. "
    "***\n\nWhen you are ready to have your instances migrated, please stop them (kestrovia stop "
    "--all) and switch to the new Host Compute System (HCS) driver (kestrovia set "
    "local.driver=hcs).\n\n";

const std::string virtualbox_notice =
    "*** Warning! The VirtualBox driver is deprecated and will be removed in an upcoming "
    "release. ***\n\nWe recommend switching to the new Host Compute System (HCS) driver as soon "
    "as possible (kestrovia set local.driver=hcs). Your instances will not be destroyed but they "
    "will be unreachable from the new driver. You can switch back to the old driver for now, but "
    "you will need to manually recreate any instances you want to keep in the next release.\n\n";

struct LegacyDriverNoticeTest : Test
{
    kv::test::ReplacedSingleton<kv::Settings, kv::test::MockSettings> settings;
    kv::test::FakeServerReaderWriter<kv::ListReply, kv::ListRequest> server;

    // gMock tries the newest matching default first, so a later call replaces the name set by an
    // earlier one.
    void driver(const char* name)
    {
        ON_CALL(*settings, get(QString{"local.driver"})).WillByDefault(Return(QString{name}));
    }
};

TEST_F(LegacyDriverNoticeTest, deprecatedDriversGetTheirNoticeOthersNone)
{
    // The names must match exactly: "HyperV" and "hyper-v" get no notice although "hyperv" does.
    const std::vector<std::pair<const char*, std::string>> cases{{"hyperv", hyperv_notice},
                                                                 {"virtualbox", virtualbox_notice},
                                                                 {"hcs", ""},
                                                                 {"HyperV", ""},
                                                                 {"hyper-v", ""},
                                                                 {"", ""}};
    for (const auto& [name, notice] : cases)
    {
        SCOPED_TRACE(name);
        // A new stream for each case, since replies would otherwise add up across the cases.
        kv::test::FakeServerReaderWriter<kv::ListReply, kv::ListRequest> stream;
        driver(name);

        kv::send_legacy_driver_warning(&stream);

        const auto replies = stream.replies();
        if (notice.empty())
        {
            EXPECT_THAT(replies, IsEmpty());
            continue;
        }
        ASSERT_THAT(replies, SizeIs(1));
        EXPECT_EQ(replies[0].log_line(), notice);
        // Comparing the serialized bytes with a reply that holds only the log line shows that no
        // other field was set.
        kv::ListReply only_the_notice;
        only_the_notice.set_log_line(notice);
        EXPECT_EQ(replies[0].SerializeAsString(), only_the_notice.SerializeAsString());
    }
}

// A change of driver shows at the next call of the same handler, not after a restart.
TEST_F(LegacyDriverNoticeTest, everyCallReadsTheCurrentDriver)
{
    driver("hcs");
    kv::send_legacy_driver_warning(&server);
    driver("hyperv");
    kv::send_legacy_driver_warning(&server);
    kv::send_legacy_driver_warning(&server);

    // "hcs" adds nothing and each of the two "hyperv" calls adds one, so the notice is repeated
    // and not limited to the first call.
    EXPECT_THAT(server.replies(), SizeIs(2));
}

TEST_F(LegacyDriverNoticeTest, aFailedReadReachesTheHandlerAndAFailedWriteIsIgnored)
{
    // The first read throws and the second names a deprecated driver, so that the second call
    // really gets as far as the failing write.
    EXPECT_CALL(*settings, get(QString{"local.driver"}))
        .WillOnce(Throw(kv::UnrecognizedSettingException{"local.driver"}))
        .WillOnce(Return(QString{"hyperv"}));
    EXPECT_THROW(kv::send_legacy_driver_warning(&server), kv::UnrecognizedSettingException);

    server.fail_writes();
    EXPECT_NO_THROW(kv::send_legacy_driver_warning(&server));
}
} // namespace
