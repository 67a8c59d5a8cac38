// The rule expressions of requirements over arbitrary text. Input: one byte
// whose bits give the operands' values (by the operand's first character),
// then the expression.
//
// A second reader of the grammar (operator precedence by a stack, not by
// descent) decides independently whether the text is a rule, its value, and
// which operands a short-circuit evaluation asks for, in order. The parser
// must agree on all three, except that it may refuse a rule nested deeper
// than it allows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libposture/BEParser.h"

namespace {

uint8_t g_bits = 0;

bool valueOf(const std::string& name) { return (g_bits >> (static_cast<unsigned char>(name[0]) % 8)) & 1; }

class Recording : public BEValue {
public:
    bool lookup(const std::string& name, bool& value) override
    {
        asked.push_back(name);
        value = valueOf(name);
        return true;
    }
    std::vector<std::string> asked;
};

// ---- the second reader ----------------------------------------------------------

struct Node {
    char op;  // 'v' operand, '!', '&', '|'
    std::string name;
    int left = -1, right = -1;
    unsigned height = 1;
};

bool operandByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

int rank(char op) { return op == '!' ? 3 : op == '&' ? 2 : op == '|' ? 1 : 0; }

struct Reader {
    std::vector<Node> nodes;
    std::vector<int> values;  // node indexes
    std::vector<char> ops;    // '(' '!' '&' '|'
    unsigned nesting = 0, deepest = 0;

    void apply(char op)
    {
        Node n{op, "", -1, -1, 1};
        n.right = values.back();
        values.pop_back();
        if (op != '!') {
            n.left = values.back();
            values.pop_back();
        } else {
            n.left = n.right;
            n.right = -1;
        }
        n.height = 1 + std::max(nodes[static_cast<size_t>(n.left)].height,
                                n.right < 0 ? 0u : nodes[static_cast<size_t>(n.right)].height);
        nodes.push_back(n);
        values.push_back(static_cast<int>(nodes.size() - 1));
    }
    void popWhile(int atLeast)
    {
        while (!ops.empty() && ops.back() != '(' && rank(ops.back()) >= atLeast) {
            if (ops.back() == '!') --nesting;
            apply(ops.back());
            ops.pop_back();
        }
    }

    // The root, or -1 when the text is no rule.
    int read(const std::string& text)
    {
        bool operand = true;  // what comes next
        for (size_t i = 0; i < text.size();) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c <= 0x20 || c >= 0x80) {
                ++i;
                continue;
            }
            if (operandByte(c)) {
                if (!operand) return -1;
                size_t j = i;
                while (j < text.size() && operandByte(static_cast<unsigned char>(text[j]))) ++j;
                nodes.push_back(Node{'v', text.substr(i, j - i)});
                values.push_back(static_cast<int>(nodes.size() - 1));
                operand = false;
                i = j;
                continue;
            }
            ++i;
            if (c == '!' || c == '(') {
                if (!operand) return -1;
                ops.push_back(static_cast<char>(c));
                deepest = std::max(deepest, ++nesting);
            } else if (c == '&' || c == '|') {
                if (operand) return -1;
                popWhile(rank(static_cast<char>(c)));
                ops.push_back(static_cast<char>(c));
                operand = true;
            } else if (c == ')') {
                if (operand) return -1;
                popWhile(0);
                if (ops.empty()) return -1;
                ops.pop_back();
                --nesting;
                popWhile(rank('!'));  // a negation of the group
            } else {
                return -1;  // not a character of rules
            }
        }
        if (operand) return -1;
        popWhile(0);
        if (!ops.empty()) return -1;  // a group left open
        return values.size() == 1 ? values[0] : -1;
    }

    bool evaluate(int at, std::vector<std::string>& asked) const
    {
        const Node& n = nodes[static_cast<size_t>(at)];
        switch (n.op) {
            case 'v': asked.push_back(n.name); return valueOf(n.name);
            case '!': return !evaluate(n.left, asked);
            case '&': return evaluate(n.left, asked) && evaluate(n.right, asked);
            default: return evaluate(n.left, asked) || evaluate(n.right, asked);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192) return 0;
    g_bits = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    Reader reader;
    const int root = reader.read(text);
    BEParser parser;
    BEToken* tree = parser.Parse(text);

    const bool tooDeep = root >= 0 && (reader.deepest > kBEMaxDepth ||
                                       reader.nodes[static_cast<size_t>(root)].height > kBEMaxDepth);
    if (tree == nullptr) {
        if (root >= 0 && !tooDeep) abort();  // a rule refused
        return 0;
    }
    if (root < 0) abort();  // not a rule, yet taken
    Recording source;
    bool value = false;
    if (!tree->Evaluate(&source, value)) abort();
    std::vector<std::string> asked;
    if (reader.evaluate(root, asked) != value) abort();
    if (asked != source.asked) abort();
    return 0;
}
