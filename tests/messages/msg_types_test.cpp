// The catalogue of message types against a transcription of its table
// (data/catalogue.tsv: name, value, destination and source as class and
// sub-unit), and the field helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "messages/tav_msg_types.h"

namespace {

// Checks the message type numbers and the helpers that take them apart against a table kept as a
// text file. Each line of the file becomes a Row keyed by name, and the first two tests compare
// the catalogue and the field helpers with those rows. The last two use fixed numbers for what the
// table can't show, such as class codes out of range and values without a name.
struct Row {
    uint32_t value;
    std::string to, from;
};

uint32_t classOf(const std::string& word)
{
    static const std::map<std::string, uint32_t> classes{
        {"UI", TAV_MODULE_UI},         {"posture", TAV_MODULE_POSTURE},
        {"SM", TAV_MODULE_SM},         {"network", TAV_MODULE_NETWORK},
        {"agent", TAV_MODULE_AGENT},   {"timers", TAV_MODULE_SM_TIMERS},
        {"elevation", TAV_MODULE_ELEVATION}};
    // at() throws for a word that isn't listed, so an unknown class in the table fails the test
    // instead of passing as class 0.
    return classes.at(word);
}

std::map<std::string, Row> loadCatalogue()
{
    std::ifstream in(LUKOVA_TEST_DATA "/catalogue.tsv");
    std::map<std::string, Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, value, to, from;
        std::getline(fields, name, '\t');
        std::getline(fields, value, '\t');
        std::getline(fields, to, '\t');
        std::getline(fields, from, '\t');
        // A repeated name overwrites the earlier row, which leaves fewer rows than lines and shows
        // up in the check for 90.
        rows[name] = {static_cast<uint32_t>(std::stoul(value, nullptr, 16)), to, from};
    }
    return rows;
}

}  // namespace

TEST(MsgTypes, CatalogueMatchesTheTable)
{
    const auto rows = loadCatalogue();
    ASSERT_EQ(rows.size(), 90u);
    ASSERT_EQ(msgTypeCatalogue().size(), rows.size());
    for (const auto& info : msgTypeCatalogue()) {
        SCOPED_TRACE(info.name);
        auto it = rows.find(info.name);
        ASSERT_NE(it, rows.end());
        EXPECT_EQ(info.type, it->second.value);
        EXPECT_STREQ(msgTypeToString(info.type), info.name);
    }
    EXPECT_EQ(MSG_SP_START_CHK, 0x07092001u);
    EXPECT_EQ(MSG_SS_NEW_SESSION, 0x09291001u);
}

TEST(MsgTypes, FieldsOfEveryValueAreItsDestinationAndSource)
{
    for (const auto& [name, row] : loadCatalogue()) {
        SCOPED_TRACE(name);
        // The invalid type has no destination or source to split, so both helpers must answer -1.
        if (row.value == MSG_INVALID_TYPE) {
            EXPECT_EQ(msgDestModule(row.value), -1);
            EXPECT_EQ(msgSrcModule(row.value), -1);
            continue;
        }
        std::istringstream to(row.to), from(row.from);
        std::string toClass, fromClass;
        uint32_t toSub, fromSub;
        // A table field holds a class word and a decimal sub-unit separated by a space.
        to >> toClass >> toSub;
        from >> fromClass >> fromSub;
        // The helpers return the class still in its place within the value: bits 24 and up for the
        // destination, 16 and up for the source. So 0x0E070002 gives 0x0E000000 and 0x00070000.
        EXPECT_EQ(msgDestModule(row.value), int32_t(classOf(toClass) << 24));
        EXPECT_EQ(msgDestSubUnit(row.value), toSub);
        EXPECT_EQ(msgSrcModule(row.value), int32_t(classOf(fromClass) << 16));
        EXPECT_EQ(msgSrcSubUnit(row.value), fromSub);
    }
}

TEST(MsgTypes, ModuleCodesOutsideTheRangeAreMinusOne)
{
    // Each half is judged by itself: 0x010F0000 has a valid destination but no valid source. In
    // 0xF4090068 only the low four bits of the top byte count, which leaves 0x04000000.
    struct Case {
        uint32_t type;
        int32_t dest, src;
    } const cases[] = {
        {0x0F000001, -1, -1},
        {0x00000001, -1, -1},
        {0x0E070002, 0x0E000000, 0x00070000},
        {0x010F0000, 0x01000000, -1},
        {0x0A010000, 0x0A000000, 0x00010000},
        {0xF4090068, 0x04000000, 0x00090000},  // the top bits are not part of the class
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msgDestModule(c.type), c.dest) << std::hex << c.type;
        EXPECT_EQ(msgSrcModule(c.type), c.src) << std::hex << c.type;
    }
}

TEST(MsgTypes, UncataloguedValuesHaveNoName)
{
    EXPECT_STREQ(msgTypeToString(0), "MSG_INVALID_TYPE");
    EXPECT_STREQ(msgTypeToString(0x09270008), "Undefined message type");  // a gap in the numbers
    EXPECT_STREQ(msgTypeToString(0xFFFFFFFF), "Undefined message type");
    EXPECT_STREQ(msgTypeToString(0x0A493001), "MSG_NS_KITE_RESTART_SEARCH");
}
