// Rule expressions over check ids, the "criteria" of a requirement:
// operands joined by "!", "&" and "|" with parentheses, "&" binding tighter
// than "|" and "!" tightest. BEParser turns the text into a tree of BEToken
// nodes; BEToken::Evaluate computes its value with short-circuit operators,
// asking a value source for each operand.
#pragma once

#include <cstdint>
#include <string>

class Rqmt;

enum BETokenKind : uint32_t {
    BE_OPERAND = 1,
    BE_NOT = 2,
    BE_OR = 3,
    BE_AND = 4,
    BE_LPAREN = 5,
    BE_RPAREN = 6,
    BE_UNSET = 7,
};

// The criteria come from the policy server, so the tree is kept shallow
// enough to walk recursively: deeper nesting or longer operator chains than
// this fail the parse.
constexpr unsigned kBEMaxDepth = 512;

// Where operand values come from.
class BEValue {
public:
    virtual ~BEValue();
    // True when the name is known; value is its value.
    virtual bool lookup(const std::string& name, bool& value) = 0;
};

// The checks of a requirement, run when the evaluation reaches them.
class BEValueCheck : public BEValue {
public:
    explicit BEValueCheck(Rqmt* rqmt) : rqmt_(rqmt) {}
    bool lookup(const std::string& name, bool& value) override;

private:
    Rqmt* rqmt_;
};

struct BEToken {
    BEToken* next = nullptr;
    BEToken* prev = nullptr;
    BEToken* left = nullptr;   // operand of "!", left operand of "&" and "|"
    BEToken* right = nullptr;
    std::string text;          // the check id of an operand
    uint32_t kind = BE_UNSET;
    unsigned depth = 1;        // height of the subtree below this node

    // False when the value could not be computed.
    bool Evaluate(BEValue* source, bool& value);
};

class BEParser {
public:
    BEParser() = default;
    ~BEParser();
    BEParser(const BEParser&) = delete;
    BEParser& operator=(const BEParser&) = delete;

    // The tree of the rule, owned by the parser; null on any error.
    BEToken* Parse(const std::string& text);
    bool Tokenize(const std::string& text);
    BEToken* MatchExp();
    BEToken* MatchFactor();
    BEToken* MatchPrimary();
    void addToken(BEToken* token);

private:
    void clear();

    BEToken* head = nullptr;
    BEToken* tail = nullptr;
    BEToken* cursor = nullptr;
    unsigned nesting = 0;
};
