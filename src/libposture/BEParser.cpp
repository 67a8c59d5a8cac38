/*
 * Turns a rule text into a tree and computes its value in three stages. Tokenize cuts the text
 * into a linked list of tokens, the Match methods walk that list by recursive descent through the
 * shared cursor, and Evaluate later walks the finished tree. The tree has no nodes of its own: the
 * Match methods link the listed tokens through left and right, so the list owns everything and a
 * tree lasts only until the next Parse or the parser's end. MatchExp handles | and calls
 * MatchFactor for &, which calls MatchPrimary; that one returns to MatchExp for parentheses.
 */
#include "libposture/BEParser.h"

#include <algorithm>

#include "libcommon/qx_log.h"

namespace {

bool operandByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// The same limit guards two counts: nesting, checked before the parser recurses further, and the
// height of a node, checked once its operands are known. With the limit at 512, a chain of 512
// operands joined by | has height 512 and passes; one more operand fails.
bool tooDeep(unsigned depth)
{
    if (depth <= kBEMaxDepth) return false;
    QX_LOG(QX_LOG_DEBUG, "BEParser", "expression nested too deeply");
    return true;
}

}  // namespace

BEValue::~BEValue() = default;

bool BEToken::Evaluate(BEValue* source, bool& value)
{
    // Cleared first and set again only on success, so value is false after every failed
    // evaluation.
    value = false;
    if (source == nullptr) {
        QX_LOG(QX_LOG_ERROR, "BEToken::Evaluate", "failed to evaluate due to NULL BE value");
        return false;
    }
    bool v = false;
    switch (kind) {
        case BE_OPERAND:
            if (!source->lookup(text, v)) {
                QX_LOG(QX_LOG_ERROR, "BEToken::Evaluate", "failed to look up BEValue for %s", text.c_str());
                return false;
            }
            value = v;
            return true;
        case BE_NOT:
            if (left == nullptr || !left->Evaluate(source, v)) return false;
            value = !v;
            return true;
        // True on the left decides an |, false decides an &. An operand skipped this way is never
        // looked up, so it cannot fail the rule, while a failed lookup on the left fails the node
        // whatever the right would give.
        case BE_AND:
        case BE_OR:
            if (left == nullptr || !left->Evaluate(source, v)) return false;
            // The right operand is looked at only when the left does not decide.
            if (v == (kind == BE_OR)) {
                value = v;
                return true;
            }
            // The left value was neutral here, so the right value alone is the result.
            if (right == nullptr || !right->Evaluate(source, v)) return false;
            value = v;
            return true;
        default:
            QX_LOG(QX_LOG_ERROR, "BEToken::Evaluate", "unknown BE operation type, %i", static_cast<int>(kind));
            return true;
    }
}

BEParser::~BEParser() { clear(); }

// Deletes along next only; left and right point to tokens of the same list, and following them
// would delete a node twice. Resetting nesting matters because a parse stopped by the depth limit
// returns without counting back down.
void BEParser::clear()
{
    while (head != nullptr) {
        BEToken* next = head->next;
        delete head;
        head = next;
    }
    tail = nullptr;
    cursor = nullptr;
    nesting = 0;
}

void BEParser::addToken(BEToken* token)
{
    token->prev = tail;
    token->next = nullptr;
    if (tail != nullptr)
        tail->next = token;
    else
        head = token;
    tail = token;
}

bool BEParser::Tokenize(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Spaces, control characters and bytes from 0x80 up are dropped but still end an operand,
        // so "a b" gives two operands and not "ab".
        if (c <= 0x20 || c >= 0x80) {
            ++i;
            continue;
        }
        uint32_t kind = BE_UNSET;
        switch (c) {
            case '!': kind = BE_NOT; break;
            case '&': kind = BE_AND; break;
            case '|': kind = BE_OR; break;
            case '(': kind = BE_LPAREN; break;
            case ')': kind = BE_RPAREN; break;
            default: break;
        }
        auto* token = new BEToken;
        // An operator is one character, so "&&" gives two tokens, and MatchPrimary refuses the
        // second.
        if (kind != BE_UNSET) {
            token->kind = kind;
            token->text = std::string(1, static_cast<char>(c));
            ++i;
        } else if (operandByte(c)) {
            size_t end = i;
            while (end < text.size() && operandByte(static_cast<unsigned char>(text[end]))) ++end;
            token->kind = BE_OPERAND;
            token->text = text.substr(i, end - i);
            i = end;
        } else {
            delete token;
            QX_LOG(QX_LOG_DEBUG, "BEParser::Tokenize", "invalid character [%c] in %s", c, text.c_str());
            return false;
        }
        addToken(token);
    }
    return true;
}

BEToken* BEParser::Parse(const std::string& text)
{
    clear();
    if (!Tokenize(text) || head == nullptr) return nullptr;
    cursor = head;
    BEToken* tree = MatchExp();
    if (tree == nullptr) return nullptr;
    // A complete rule uses up the list. In "a b" or "a)" the tree for a is finished while the
    // cursor still stands on the next token.
    if (cursor != nullptr) {
        QX_LOG(QX_LOG_DEBUG, "BEParser::Parse", "missing & or | between expression");
        return nullptr;
    }
    return tree;
}

BEToken* BEParser::MatchExp()
{
    BEToken* left = MatchFactor();
    if (left == nullptr) return nullptr;
    while (cursor != nullptr && cursor->kind == BE_OR) {
        BEToken* op = cursor;
        cursor = cursor->next;
        if (cursor == nullptr) {
            QX_LOG(QX_LOG_DEBUG, "BEParser::MatchExp", "missing expression after |");
            return nullptr;
        }
        // MatchFactor takes a whole & group, so in "a|b&c" the right operand is b&c.
        BEToken* right = MatchFactor();
        if (right == nullptr) {
            QX_LOG(QX_LOG_DEBUG, "BEParser::MatchExp", "invalid expression after |");
            return nullptr;
        }
        op->left = left;
        op->right = right;
        op->depth = 1 + std::max(left->depth, right->depth);
        if (tooDeep(op->depth)) return nullptr;
        left = op;
    }
    return left;
}

BEToken* BEParser::MatchFactor()
{
    BEToken* left = MatchPrimary();
    if (left == nullptr) return nullptr;
    while (cursor != nullptr && cursor->kind == BE_AND) {
        BEToken* op = cursor;
        cursor = cursor->next;
        if (cursor == nullptr) {
            QX_LOG(QX_LOG_DEBUG, "BEParser::MatchFactor", "NULL token found.");
            return nullptr;
        }
        BEToken* right = MatchPrimary();
        if (right == nullptr) {
            QX_LOG(QX_LOG_DEBUG, "BEParser::MatchFactor", "invalid expression after &");
            return nullptr;
        }
        // Chains lean left: "a&b&c" becomes (a&b)&c with heights 2 and 3, which keeps evaluation
        // in text order.
        op->left = left;
        op->right = right;
        op->depth = 1 + std::max(left->depth, right->depth);
        if (tooDeep(op->depth)) return nullptr;
        left = op;
    }
    return left;
}

BEToken* BEParser::MatchPrimary()
{
    BEToken* token = cursor;
    if (token == nullptr) return nullptr;
    switch (token->kind) {
        case BE_OPERAND:
            cursor = token->next;
            return token;
        case BE_LPAREN: {
            cursor = token->next;
            // Parentheses leave no node in the tree, so their depth shows only in nesting. It has
            // to be checked before MatchExp is entered, to bound the recursion itself.
            if (tooDeep(++nesting)) return nullptr;
            BEToken* inner = MatchExp();
            --nesting;
            if (inner == nullptr) return nullptr;
            if (cursor == nullptr) {
                QX_LOG(QX_LOG_DEBUG, "BEParser::MatchPrimary", "missing matching right parenthesis.");
                return nullptr;
            }
            if (cursor->kind != BE_RPAREN) {
                QX_LOG(QX_LOG_DEBUG, "BEParser::MatchPrimary", "found token type, %i, is NOT right parenthesis",
                       static_cast<int>(cursor->kind));
                return nullptr;
            }
            cursor = cursor->next;
            return inner;
        }
        case BE_NOT: {
            cursor = token->next;
            if (cursor == nullptr) {
                QX_LOG(QX_LOG_DEBUG, "BEParser::MatchPrimary", "missing expression after.");
                return nullptr;
            }
            if (tooDeep(++nesting)) return nullptr;
            // Takes a primary and not an expression, so "!a&b" means (!a)&b. A run such as "!!a"
            // recurses here, which is why nesting is counted for it too.
            BEToken* operand = MatchPrimary();
            --nesting;
            if (operand == nullptr) return nullptr;
            token->left = operand;
            token->depth = 1 + operand->depth;
            if (tooDeep(token->depth)) return nullptr;
            return token;
        }
        // Reached when an operator or a right parenthesis stands where an operand must start, as
        // in "&a" or "()".
        default:
            QX_LOG(QX_LOG_DEBUG, "BEParser::MatchPrimary", "unexpected token type, %i, found.",
                   static_cast<int>(token->kind));
            return nullptr;
    }
}
