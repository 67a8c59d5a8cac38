// Rule expressions: their tree shapes and errors, and their values and lookup
// order against Python's boolean operators on random expressions.
#include "libposture/BEParser.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"

namespace {

// The tree fully parenthesised.
std::string shape(const BEToken* t)
{
    if (t == nullptr) return "?";
    switch (t->kind) {
        case BE_OPERAND: return t->text;
        case BE_NOT: return "!" + shape(t->left);
        case BE_AND: return "(" + shape(t->left) + "&" + shape(t->right) + ")";
        case BE_OR: return "(" + shape(t->left) + "|" + shape(t->right) + ")";
        default: return "#";
    }
}

std::string parsed(const std::string& text)
{
    BEParser p;
    BEToken* t = p.Parse(text);
    return t == nullptr ? "null" : shape(t);
}

// Values by name, with the order of lookups.
class Values : public BEValue {
public:
    explicit Values(std::map<std::string, bool> v) : values_(std::move(v)) {}
    bool lookup(const std::string& name, bool& value) override {
        order += name + " ";
        auto it = values_.find(name);
        if (it == values_.end()) return false;
        value = it->second;
        return true;
    }
    std::string order;

private:
    std::map<std::string, bool> values_;
};

TEST(RuleExpression, Shapes)
{
    struct Case {
        const char* text;
        const char* shape;
    };
    const Case cases[] = {
        {"a&b|c", "((a&b)|c)"},
        {"a|b&c", "(a|(b&c))"},
        {"a|b|c", "((a|b)|c)"},
        {"a&b&c", "((a&b)&c)"},
        {"!!a", "!!a"},
        {"!a&b", "(!a&b)"},
        {"!(a|b)&c", "(!(a|b)&c)"},
        {"(a)", "a"},
        {"a-b|c_1", "(a-b|c_1)"},
        {" \ta\r\n&\n( b |\tc ) ", "(a&(b|c))"},
        {"a\xc3\xa9&b", "(a&b)"},  // bytes above 0x7F separate too
        {"((((a))))", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.shape) << c.text;
}

TEST(RuleExpression, MalformedRulesAndTheirMessages)
{
    struct Case {
        const char* text;
        const char* message;  // null: fails without a message
    };
    const Case cases[] = {
        {"a b", "missing & or | between expression"},
        {"(a", "missing matching right parenthesis."},
        {"(a b", "found token type, 1, is NOT right parenthesis"},
        {"a$b", "invalid character [$] in a$b"},
        {"a|", "missing expression after |"},
        {"a|&b", "invalid expression after |"},
        {"a&", "NULL token found."},
        {"a&)", "invalid expression after &"},
        {"!", "missing expression after."},
        {"&a", "unexpected token type, 4, found."},
        {")", "unexpected token type, 6, found."},
        {"", nullptr},
        {" \t\n", nullptr},
    };
    for (const auto& c : cases) {
        lktest::capture_log();
        EXPECT_EQ(parsed(c.text), "null") << c.text;
        if (c.message != nullptr) {
            EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, c.message)) << c.text;
        } else {
            EXPECT_TRUE(lktest::log_records().empty()) << c.text;
        }
    }
}

// Criteria come from the server: deep nesting and long chains must fail the
// parse, not the stack.
TEST(RuleExpression, DepthIsBounded)
{
    std::string chain = "a";
    for (int i = 0; i < 400; ++i) chain += "|a";
    EXPECT_NE(parsed(chain), "null");

    lktest::capture_log();
    std::string long_chain = "a";
    for (int i = 0; i < 200000; ++i) long_chain += "&a";
    EXPECT_EQ(parsed(long_chain), "null");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "expression nested too deeply"));
    EXPECT_EQ(parsed(std::string(200000, '(') + "a" + std::string(200000, ')')), "null");
    EXPECT_EQ(parsed(std::string(200000, '!') + "a"), "null");
}

TEST(RuleExpression, UnknownOperandFailsOnlyWhenReached)
{
    BEParser p;
    BEToken* t = p.Parse("a & x");
    ASSERT_NE(t, nullptr);
    bool value = true;
    Values off({{"a", false}});
    EXPECT_TRUE(t->Evaluate(&off, value));
    EXPECT_FALSE(value);
    EXPECT_EQ(off.order, "a ");

    lktest::capture_log();
    Values on({{"a", true}});
    EXPECT_FALSE(t->Evaluate(&on, value));
    EXPECT_EQ(on.order, "a x ");
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "failed to look up BEValue for x"));

    EXPECT_FALSE(t->Evaluate(nullptr, value));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "failed to evaluate due to NULL BE value"));

    BEToken odd;
    odd.kind = BE_LPAREN;
    value = true;
    EXPECT_TRUE(odd.Evaluate(&on, value));
    EXPECT_FALSE(value);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "unknown BE operation type, 5"));
}

// ---- against Python ------------------------------------------------------------

const char* const kIds[] = {"a", "b_1", "c-2", "D", "9"};

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    std::string gap() {
        static const char* gaps[] = {"", "", " ", "\t", "\n ", "  "};
        return gaps[pick(6)];
    }
    std::string expr(int depth) {
        int k = pick(depth > 3 ? 2 : 6);
        switch (k) {
            case 0:
            case 1: return kIds[pick(5)];
            case 2: return "!" + gap() + expr(depth + 1);
            case 3: return "(" + gap() + expr(depth + 1) + gap() + ")";
            case 4: return expr(depth + 1) + gap() + "&" + gap() + expr(depth + 1);
            default: return expr(depth + 1) + gap() + "|" + gap() + expr(depth + 1);
        }
    }

private:
    std::mt19937 rng_;
};

const char kPythonRules[] = R"PY(
import re, sys
order = []
values = {}
def L(name):
    order.append(name)
    return values[name]
ids = ['a', 'b_1', 'c-2', 'D', '9']
for line in sys.stdin:
    expr, bits = line.rstrip('\n').split('\t')
    src = []
    for tok in re.findall(r'[0-9A-Za-z_-]+|[!&|()]', expr):
        src.append({'!': ' not ', '&': ' and ', '|': ' or ', '(': '(', ')': ')'}.get(tok, "L(%r)" % tok))
    code = compile(''.join(src).strip(), 'rule', 'eval')
    for i, name in enumerate(ids):
        values[name] = bits[i] == '1'
    order.clear()
    v = bool(eval(code))
    print(('1' if v else '0') + ' ' + ' '.join(order))
)PY";

TEST(RuleExpression, AgreesWithPythonOverTruthTables)
{
    Generator gen(4104);
    std::string input;
    std::vector<std::string> ours;
    for (int i = 0; i < 400; ++i) {
        std::string text = gen.expr(0);
        std::string flat;
        for (char c : text) flat += (c == '\n' || c == '\t') ? ' ' : c;
        BEParser p;
        BEToken* t = p.Parse(text);
        ASSERT_NE(t, nullptr) << text;
        for (int bits = 0; bits < 32; ++bits) {
            std::map<std::string, bool> v;
            std::string b;
            for (int k = 0; k < 5; ++k) {
                v[kIds[k]] = (bits >> k) & 1;
                b += ((bits >> k) & 1) ? '1' : '0';
            }
            Values source(v);
            bool value = false;
            ASSERT_TRUE(t->Evaluate(&source, value));
            std::string order = source.order;
            if (!order.empty()) order.pop_back();
            ours.push_back(std::string(value ? "1" : "0") + " " + order);
            input += flat + "\t" + b + "\n";
        }
    }
    auto answers = py_oracle::lines(py_oracle::run(kPythonRules, input));
    ASSERT_EQ(answers.size(), ours.size());
    int mismatches = 0;
    auto lines = py_oracle::lines(input);
    for (size_t i = 0; i < ours.size(); ++i) {
        if (answers[i] == ours[i]) continue;
        if (++mismatches <= 10) ADD_FAILURE() << lines[i] << ": ours " << ours[i] << ", python " << answers[i];
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
