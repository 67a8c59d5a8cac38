// The two machines' maps from message types to events, as one table per
// message (posture event, discovery event), and EV_DUMMY for every other
// catalogued type.
#include <gtest/gtest.h>

#include <map>

#include "kite_sm/SMNavKite.h"
#include "messages/tav_msg_types.h"
#include "posture_sm/SMNavPosture.h"

namespace {

constexpr uint32_t NONE = EV_DUMMY;

struct Row {
    uint32_t type;
    uint32_t posture;
    uint32_t discovery;
};

// clang-format off
constexpr Row kRows[] = {
    {0x09291001 /* MSG_SS_NEW_SESSION */,                      1,   NONE},
    {0x09270009 /* MSG_PS_AV_QUERY_INFO */,                    7,   NONE},
    {0x092A2001 /* MSG_NS_HTTP_RESPONSE */,                    13,  NONE},
    {0x09070004 /* MSG_PS_HTTP_RESPONSE */,                    13,  146},
    {0x092A2002 /* MSG_NS_HTTP_CERT_REQUEST */,                16,  NONE},
    {0x09070005 /* MSG_PS_HTTP_CERT_REQUEST */,                16,  16},
    {0x09040066 /* MSG_US_CERT_REPLY */,                       17,  17},
    {0x090B0001 /* MSG_AS_IPCONFIG_RESP */,                    70,  NONE},
    {0x092A0003 /* MSG_NS_IPCONFIG_RESP */,                    70,  NONE},
    {0x090A0003 /* MSG_NS_INTERFACE_CHANGE */,                 71,  71},
    {0x09270002 /* MSG_PS_CHK_UPDATE */,                       113, NONE},
    {0x09270001 /* MSG_PS_ERROR */,                            114, NONE},
    {0x09270003 /* MSG_PS_CHK_DONE */,                         115, NONE},
    {0x09270004 /* MSG_PS_RMD_UPDATE */,                       116, NONE},
    {0x09270006 /* MSG_PS_ADT_UPDATE */,                       119, NONE},
    {0x09270007 /* MSG_PS_ADT_DONE */,                         120, NONE},
    {0x09070008 /* MSG_PS_READY */,                            121, 121},
    {0x09240064 /* MSG_US_POPUP_REPLY */,                      122, NONE},
    {0x09240065 /* MSG_US_ACTION */,                           123, NONE},
    {0x09040067 /* MSG_US_NEW_CONNECTION */,                   125, 125},
    {0x092C0001 /* MSG_HS_P_TIMER */,                          132, NONE},
    {0x091C0001 /* MSG_HS_S_TIMER */,                          NONE, 132},
    {0x0927000A /* MSG_PS_MONITOR_DONE */,                     181, NONE},
    {0x091A1001 /* MSG_NS_RONDO_NEW_SESSION */,                NONE, 142},
    {0x09170003 /* MSG_PS_DOWNLOADER_PLUGIN_CALLBACK */,       NONE, 143},
    {0x09192001 /* MSG_SS_POSTURE_EXIT */,                     NONE, 164},
    {0x091A100B /* MSG_NS_RONDO_SEARCHING */,                  NONE, 165},
    {0x09170002 /* MSG_PS_INVOKE_DOWNLOADER_PLUGIN_COMPLETE */, NONE, 192},
};
// clang-format on

TEST(MsgToEvent, BothMachinesAsTabled)
{
    std::map<uint32_t, Row> rows;
    for (const auto& r : kRows)
        rows[r.type] = r;
    ASSERT_EQ(rows.size(), std::size(kRows));

    size_t seen = 0;
    for (const auto& info : msgTypeCatalogue()) {
        SCOPED_TRACE(info.name);
        auto it = rows.find(info.type);
        const Row expected = it == rows.end() ? Row{info.type, NONE, NONE} : it->second;
        seen += it != rows.end();
        EXPECT_EQ(SMNavPosture::msgToEvent(info.type), expected.posture);
        EXPECT_EQ(SMNavKite::msgToEvent(info.type), expected.discovery);
    }
    // Every message of the table is a catalogued type.
    EXPECT_EQ(seen, rows.size());
    // Uncatalogued values: a timer request of the machines themselves, a
    // type of another module with a mapped number.
    for (uint32_t type : {0u, 0xFFFFFFFFu, 0x0C092001u, 0x0A291001u, 0x09391001u}) {
        EXPECT_EQ(SMNavPosture::msgToEvent(type), NONE);
        EXPECT_EQ(SMNavKite::msgToEvent(type), NONE);
    }
}

}  // namespace
