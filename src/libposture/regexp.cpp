/*
 * Compiles a regular expression into a compact byte program and matches subjects against it by
 * backtracking. re_compile runs the same recursive parser twice, first to measure and then to
 * write into a block of exactly that size, and adds hints about where a match can start. regexec
 * uses the hints to pick starting points and lets one Matcher try each of them. Matching only
 * reads the program; positions, step count and recursion depth belong to the single call. Matching
 * gives 1 for a match, 0 for none and a negative code for an error.
 */
#include "libposture/regexp.h"

#include <pthread.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lk {

namespace {

// Opcodes. A node is the opcode, a 2-byte offset to the next node (15 bits,
// high 7 in the first byte; 0 = none; Back counts backwards) and its operand.
enum : unsigned char {
    END = 0,
    BOL = 1,
    EOL = 2,
    ANY = 3,
    ANYOF = 4,
    ANYBUT = 5,
    BRANCH = 6,
    BACK = 7,
    EXACTLY = 8,
    NOTHING = 9,
    STAR = 10,
    PLUS = 11,
    CLASS = 12,
    WORDA = 13,
    WORDZ = 14,
    OPEN = 20,   // operand: group number (groups from 10 on)
    CLOSE = 30,  // operand: group number (groups from 10 on)
};

constexpr long kNodeSize = 3;
constexpr long kNone = -1;
// The class indexes run from 0 to 12, so the top bit of the operand byte is free to mark the
// negated form.
constexpr unsigned char kNegatedClass = 0x80;

// Flags the parser passes upwards.
constexpr int WORST = 0;
constexpr int HASWIDTH = 1;  // cannot match the empty string
constexpr int SIMPLE = 2;    // one character: Star and Plus nodes can take it
constexpr int SPSTART = 4;   // starts with a repeat that can be long

// Characters that end a run of literal text in atom. ']' is not among them, so outside a set it is
// an ordinary character.
const char kMeta[] = "^$.[()|?*+\\";
// A letter's position here is its index in in_class, so the string and that switch must keep the
// same order: 'd' is at position 4, the digits. An escaped n is thus the punctuation class, not a
// newline.
const char kClassLetters[] = "mabcdglpnsuxw";

bool is_mult(unsigned char c) { return c == '*' || c == '+' || c == '?'; }

int report(int code, const char* message)
{
    std::fprintf(stderr, "REGEXP ERROR: %s\n", message);
    return code;
}

// The C locale's classification, without depending on the process locale.
bool in_class(unsigned char index, unsigned char c)
{
    bool digit = c >= '0' && c <= '9';
    bool upper = c >= 'A' && c <= 'Z';
    bool lower = c >= 'a' && c <= 'z';
    bool alpha = upper || lower;
    bool graph = c >= 0x21 && c <= 0x7E;
    bool r;
    switch (index & ~kNegatedClass) {
        case 0: r = alpha || digit; break;
        case 1: r = alpha; break;
        case 2: r = c == ' ' || c == '\t'; break;
        case 3: r = c < 0x20 || c == 0x7F; break;
        case 4: r = digit; break;
        case 5: r = graph; break;
        case 6: r = lower; break;
        case 7: r = graph || c == ' '; break;
        case 8: r = graph && !alpha && !digit; break;
        case 9: r = c == ' ' || (c >= '\t' && c <= '\r'); break;
        case 10: r = upper; break;
        case 11: r = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); break;
        case 12: r = alpha || digit || c == '_'; break;
        default: r = false; break;
    }
    // A negated class is true for the terminating NUL as well, so the matcher has to test for the
    // end of the subject before it asks.
    return (index & kNegatedClass) ? !r : r;
}

bool is_word(unsigned char c) { return in_class(12, c); }

// Program access shared by the compiler and the matcher.
struct Program {
    unsigned char* code;  // null while only measuring

    unsigned char op(long p) const { return code[p]; }
    long operand(long p) const { return p + kNodeSize; }
    long next(long p) const {
        // While measuring there are no bytes to follow; every chain ends at once, which also stops
        // the loop in reg that links the alternatives.
        if (code == nullptr) return kNone;
        // Fifteen bits limit a link to 32767 bytes. An offset of 300 is stored as the bytes 1 and
        // 44, since 1 * 256 + 44 = 300.
        long offset = ((code[p + 1] & 0x7F) << 8) | code[p + 2];
        if (offset == 0) return kNone;
        return code[p] == BACK ? p - offset : p + offset;
    }
};

// Recursive-descent parser and code writer in one: reg handles alternatives, branch a sequence,
// piece a quantifier and atom a single element. Each returns the position of its first node, or
// kNone after an error, which callers pass straight up. Without a buffer it only advances size_,
// so both passes must make the same size changes; a write that forgot size_ in the measuring pass
// would overrun the block in the second.
class Compiler {
public:
    Compiler(const char* pattern, unsigned char* code) : parse_(reinterpret_cast<const unsigned char*>(pattern)) {
        prog_.code = code;
    }

    // The expression; kNone on an error (error_ holds the code).
    long compile(int& flags) { return reg(false, flags); }

    int error() const { return error_; }
    long size() const { return size_; }
    int groups() const { return npar_; }

private:
    long fail(int code, const char* message) {
        // The first error is kept, so a later failure on the way up cannot replace the real cause.
        if (error_ == 0) error_ = report(code, message);
        return kNone;
    }

    long node(unsigned char op) {
        long at = size_;
        if (prog_.code != nullptr) {
            // A zero offset marks the node as the end of its chain until tail links it.
            prog_.code[at] = op;
            prog_.code[at + 1] = 0;
            prog_.code[at + 2] = 0;
        }
        size_ += kNodeSize;
        return at;
    }

    void byte(unsigned char b) {
        if (prog_.code != nullptr) prog_.code[size_] = b;
        ++size_;
    }

    // Puts a node of op in front of the operand at `at`, moving it up.
    void insert(unsigned char op, long at) {
        if (prog_.code != nullptr) {
            // Offsets are relative, so links inside the moved operand stay valid. A link from
            // outside into it would not, so piece inserts before branch connects the element to
            // its neighbours. Afterwards the position at holds the new node, and the old one
            // starts kNodeSize further on.
            std::memmove(prog_.code + at + kNodeSize, prog_.code + at, static_cast<size_t>(size_ - at));
            prog_.code[at] = op;
            prog_.code[at + 1] = 0;
            prog_.code[at + 2] = 0;
        }
        size_ += kNodeSize;
    }

    // Sets the next pointer of the last node of the chain at p.
    void tail(long p, long val) {
        if (prog_.code == nullptr || p == kNone) return;
        long scan = p;
        // Walks to the last node first, so a call on the start of a sequence extends its end.
        for (long n = prog_.next(scan); n != kNone; n = prog_.next(scan)) scan = n;
        // Back nodes store the distance backwards, the others forwards, which keeps the stored
        // number positive in both directions.
        long offset = prog_.op(scan) == BACK ? scan - val : val - scan;
        prog_.code[scan + 1] = static_cast<unsigned char>((offset >> 8) & 0x7F);
        prog_.code[scan + 2] = static_cast<unsigned char>(offset & 0xFF);
    }

    // tail on the operand of a Branch node; nothing for other nodes.
    void optail(long p, long val) {
        if (prog_.code == nullptr || p == kNone || prog_.op(p) != BRANCH) return;
        tail(prog_.operand(p), val);
    }

    long group_node(unsigned char base, int number) {
        // Groups are numbered from 1, so the bare opcode is free to mean that the number follows
        // in a byte. Group 3 opens with 23 and closes with 33; group 12 opens with 20 and the byte
        // 12.
        if (number < 10) return node(static_cast<unsigned char>(base + number));
        long at = node(base);
        byte(static_cast<unsigned char>(number));
        return at;
    }

    // Expression, or a group's body when paren.
    long reg(bool paren, int& flags) {
        // Starts out as having width and loses that as soon as one alternative can be empty,
        // because the whole expression can then be empty too.
        flags = HASWIDTH;
        long ret = kNone;
        int number = 0;
        if (paren) {
            if (npar_ > kRegexpMaxGroups) return fail(-99, "Too many ()");
            number = npar_++;
            ret = group_node(OPEN, number);
        }
        int f;
        long br = branch(f);
        if (br == kNone) return kNone;
        if (ret != kNone)
            tail(ret, br);
        else
            ret = br;
        if (!(f & HASWIDTH)) flags &= ~HASWIDTH;
        flags |= f & SPSTART;
        while (*parse_ == '|') {
            ++parse_;
            br = branch(f);
            if (br == kNone) return kNone;
            tail(ret, br);
            if (!(f & HASWIDTH)) flags &= ~HASWIDTH;
            flags |= f & SPSTART;
        }
        long ender = paren ? group_node(CLOSE, number) : node(END);
        tail(ret, ender);
        // Every alternative must continue at the same end. For (a|b) the chain is Open, Branch,
        // Branch, Close, and this loop also links the ends of the bodies a and b to Close.
        for (long b = ret; b != kNone; b = prog_.next(b)) optail(b, ender);
        if (paren) {
            if (*parse_ != ')') return fail(-4, "unterminated ()");
            ++parse_;
        } else if (*parse_ != '\0') {
            if (*parse_ == ')') return fail(-4, "unmatched ()");
            return fail(-99, "internal error: junk on end");
        }
        return ret;
    }

    // Chains the pieces of one alternative behind a Branch node. It has width if any piece has,
    // but only the first piece decides whether it starts with a long repeat.
    long branch(int& flags) {
        flags = WORST;
        long ret = node(BRANCH);
        long chain = kNone;
        while (*parse_ != '\0' && *parse_ != '|' && *parse_ != ')') {
            int f;
            long latest = piece(f);
            if (latest == kNone) return kNone;
            flags |= f & HASWIDTH;
            if (chain == kNone)
                flags |= f & SPSTART;
            else
                tail(chain, latest);
            chain = latest;
        }
        // An empty alternative, as after the bar in "a|", gets a Nothing node so that the Branch
        // has an operand to continue from.
        if (chain == kNone) node(NOTHING);
        return ret;
    }

    // Parses one element and its quantifier. A one-character element gets a Star or Plus node,
    // which the matcher runs as a loop; anything longer is built from Branch and Back nodes and
    // costs recursion for each round.
    long piece(int& flags) {
        int f;
        long ret = atom(f);
        if (ret == kNone) return kNone;
        unsigned char op = *parse_;
        if (!is_mult(op)) {
            flags = f;
            return ret;
        }
        // A repeat whose body can match nothing, as in (a*)*, could go round without consuming
        // input, so it is refused. '?' does not loop and is allowed.
        if (!(f & HASWIDTH) && op != '?') return fail(-7, "*+ operand could be empty");
        flags = op == '*' ? (WORST | SPSTART) : op == '+' ? (WORST | HASWIDTH | SPSTART) : WORST;

        if (op == '*' && (f & SIMPLE)) {
            insert(STAR, ret);
        } else if (op == '*') {
            // x* as (x&|): a loop of Branch, Back and Nothing nodes.
            insert(BRANCH, ret);
            // The end of x goes to a Back node, the Back node to the Branch, and the second Branch
            // is the empty way out. For (ab)*, whose group takes 15 bytes, the positions counted
            // from ret are Branch 0, group 3, Back 18 with offset 18, Branch 21 and Nothing 24.
            optail(ret, node(BACK));
            optail(ret, ret);
            tail(ret, node(BRANCH));
            tail(ret, node(NOTHING));
        } else if (op == '+' && (f & SIMPLE)) {
            insert(PLUS, ret);
        } else if (op == '+') {
            // x+ as x(&|).
            long next = node(BRANCH);
            // x stays where it is and is matched once before the choice: the first Branch holds
            // the Back node that returns to x, the second leads on to Nothing. The first link must
            // exist before the later calls to tail, which follow it from ret.
            tail(ret, next);
            tail(node(BACK), ret);
            tail(next, node(BRANCH));
            tail(ret, node(NOTHING));
        } else {
            // x? as (x|).
            insert(BRANCH, ret);
            // The second Branch is the empty alternative, and both ways meet at the Nothing node.
            tail(ret, node(BRANCH));
            long next = node(NOTHING);
            tail(ret, next);
            optail(ret, next);
        }
        ++parse_;
        if (is_mult(*parse_)) return fail(-7, "nested *?+");
        return ret;
    }

    // Stores the members as a NUL-terminated string after the node, with ranges written out
    // character by character. A backslash has no special meaning here, so [\d] holds a backslash
    // and a d.
    long set(int& flags) {
        long ret;
        if (*parse_ == '^') {
            ret = node(ANYBUT);
            ++parse_;
        } else {
            ret = node(ANYOF);
        }
        // A ']' or '-' in first place, also after '^', is a member and neither the end nor a
        // range.
        if (*parse_ == ']' || *parse_ == '-') byte(*parse_++);
        while (*parse_ != '\0' && *parse_ != ']') {
            if (*parse_ != '-') {
                byte(*parse_++);
                continue;
            }
            ++parse_;
            if (*parse_ == ']' || *parse_ == '\0') {
                byte('-');
                continue;
            }
            // The range's first character went in already.
            int from = parse_[-2] + 1;
            // For [a-d] the a is already stored and from is b, so b, c and d are added. [a-a] adds
            // nothing and is accepted, while [b-a] gives from = c, which is more than to + 1, and
            // is refused.
            int to = *parse_;
            if (from > to + 1) return fail(-5, "invalid [] range");
            for (; from <= to; ++from) byte(static_cast<unsigned char>(from));
            ++parse_;
        }
        byte('\0');
        if (*parse_ != ']') return fail(-6, "unmatched []");
        ++parse_;
        flags |= HASWIDTH | SIMPLE;
        return ret;
    }

    long escape(int& flags) {
        unsigned char c = *parse_;
        if (c == '\0') return fail(-8, "trailing \\");
        ++parse_;
        // The two word tests consume nothing and return before the width flags are set, so a '*'
        // or '+' after them is refused.
        if (c == '<') return node(WORDA);
        if (c == '>') return node(WORDZ);
        unsigned char lower = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
        const char* letter = lower != '\0' ? std::strchr(kClassLetters, lower) : nullptr;
        flags |= HASWIDTH | SIMPLE;
        if (letter != nullptr) {
            long ret = node(CLASS);
            unsigned char index = static_cast<unsigned char>(letter - kClassLetters);
            // An upper-case letter selects the complement: an escaped D is index 4 with the top
            // bit set, anything but a digit.
            byte(lower != c ? static_cast<unsigned char>(index | kNegatedClass) : index);
            return ret;
        }
        long ret = node(EXACTLY);
        byte(c);
        byte('\0');
        return ret;
    }

    long atom(int& flags) {
        flags = WORST;
        unsigned char c = *parse_++;
        switch (c) {
            case '^': return node(BOL);
            case '$': return node(EOL);
            case '.':
                flags |= HASWIDTH | SIMPLE;
                return node(ANY);
            case '[': return set(flags);
            case '(': {
                int f;
                // SIMPLE is not passed on from a group: even (a) consists of several nodes, which
                // repeat could not step over.
                long ret = reg(true, f);
                if (ret == kNone) return kNone;
                flags |= f & (HASWIDTH | SPSTART);
                return ret;
            }
            // branch stops at these three before it asks for a piece, so reaching this case means
            // that the parser contradicts itself.
            case '\0':
            case '|':
            case ')': return fail(-99, "internal error: \\0|) unexpected");
            case '?':
            case '+':
            case '*': return fail(-7, "?+* follows nothing");
            case '\\': return escape(flags);
            default: break;
        }
        --parse_;
        size_t len = std::strcspn(reinterpret_cast<const char*>(parse_), kMeta);
        if (len == 0) return fail(-99, "internal error: strcspn 0");
        // A quantifier after a run takes only the run's last character.
        if (len > 1 && is_mult(parse_[len])) --len;
        flags |= HASWIDTH;
        if (len == 1) flags |= SIMPLE;
        long ret = node(EXACTLY);
        while (len-- > 0) byte(*parse_++);
        byte('\0');
        return ret;
    }

    const unsigned char* parse_;
    Program prog_;
    long size_ = 0;
    int npar_ = 1;
    int error_ = 0;
};

// Backtracking interpreter for one regexec call. input_ is the current place in the subject; a
// failed path may leave it anywhere, so whoever tries another path restores it, while after a
// success it marks the end of the match. steps_ is not reset between attempts, so its limit covers
// all starting points of the call together.
class Matcher {
public:
    Matcher(const regexp* prog, const char* subject, int nmatch, regmatch_pos* positions)
        : prog_{const_cast<unsigned char*>(prog->program())},
          bol_(reinterpret_cast<const unsigned char*>(subject)),
          nmatch_(nmatch),
          positions_(positions),
          floor_(stack_floor()) {}

    // One try at s: 1 match, 0 none, negative error.
    int attempt(const unsigned char* s) {
        // A group that took no part in the match keeps -1 in both fields, and match relies on -1
        // to recognise an unfilled slot.
        for (int i = 0; i < nmatch_; ++i) positions_[i] = {-1, -1};
        input_ = s;
        int r = match(0);
        if (r == 1 && nmatch_ > 0) positions_[0] = {offset(s), offset(input_)};
        return r;
    }

private:
    // Lowers the count on every way out of match, including the early returns.
    struct Depth {
        explicit Depth(int& d) : d_(d) { ++d_; }
        ~Depth() { --d_; }
        int& d_;
    };

    int offset(const unsigned char* p) const { return static_cast<int>(p - bol_); }

    // The lowest stack address the recursion may reach: the calling thread's
    // stack (whatever its size, and however big a frame the build makes)
    // keeps an eighth of itself, and at least 64 KiB, for what runs after.
    static uintptr_t stack_floor() {
        pthread_attr_t attr;
        void* low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
        const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
        pthread_attr_destroy(&attr);
        if (!known) return 0;
        // An 8 MiB stack keeps 1 MiB free; for one of 256 KiB an eighth would be 32 KiB, so the 64
        // KiB minimum applies.
        const size_t reserve = std::max<size_t>(size / 8, 64 * 1024);
        const uintptr_t floor = reinterpret_cast<uintptr_t>(low) + reserve;
        // A stack the system reports oddly (no limit at all) is left to the
        // depth count.
        return floor < reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) ? floor : 0;
    }

    int too_complex() { return report(-99, "regexp too complex"); }

    // How many times the simple node at p matches from input_; input_ moves on.
    long repeat(long p, int& error) {
        const unsigned char* scan = input_;
        const unsigned char* opnd = prog_.code + prog_.operand(p);
        switch (prog_.op(p)) {
            // Any character up to the end of the subject counts, newlines included, so the length
            // of the rest is the answer.
            case ANY: scan += std::strlen(reinterpret_cast<const char*>(scan)); break;
            // Only the first byte of the text is compared; that is enough because piece gives Star
            // and Plus to one-character runs only.
            case EXACTLY:
                while (*scan != '\0' && *scan == *opnd) ++scan;
                break;
            case ANYOF:
                while (*scan != '\0' && std::strchr(reinterpret_cast<const char*>(opnd), *scan) != nullptr) ++scan;
                break;
            case ANYBUT:
                while (*scan != '\0' && std::strchr(reinterpret_cast<const char*>(opnd), *scan) == nullptr) ++scan;
                break;
            case CLASS:
                while (*scan != '\0' && in_class(*opnd, *scan)) ++scan;
                break;
            default:
                error = report(-99, "regexp corruption");
                return 0;
        }
        long count = scan - input_;
        // Characters taken in the loop are charged as steps, or long repeats would cost nothing
        // against the limit. The caller checks the limit after the call.
        steps_ += count;
        input_ = scan;
        return count;
    }

    // Follows the chain from scan and returns 1 on reaching End, 0 when this path fails and a
    // negative code on an error. Plain nodes advance in the loop; recursion is used where a choice
    // may have to be undone or a group position recorded. Each recursive call runs the rest of the
    // program, not just the sub-expression, so its 1 means that the whole match succeeded.
    int match(long scan) {
        Depth depth(depth_);
        if (depth_ > kRegexpMaxDepth || reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < floor_)
            return too_complex();
        while (scan != kNone) {
            if (++steps_ > kRegexpMaxSteps) return too_complex();
            long next = prog_.next(scan);
            unsigned char op = prog_.op(scan);
            const unsigned char* opnd = prog_.code + prog_.operand(scan);
            switch (op) {
                case BOL:
                    if (input_ != bol_) return 0;
                    break;
                case EOL:
                    if (*input_ != '\0') return 0;
                    break;
                case ANY:
                    if (*input_ == '\0') return 0;
                    ++input_;
                    break;
                case EXACTLY: {
                    // The first character is compared before the length is taken, which settles
                    // most mismatches cheaply.
                    if (*opnd != *input_) return 0;
                    size_t len = std::strlen(reinterpret_cast<const char*>(opnd));
                    if (len > 1 && std::strncmp(reinterpret_cast<const char*>(opnd),
                                                reinterpret_cast<const char*>(input_), len) != 0)
                        return 0;
                    input_ += len;
                    break;
                }
                case ANYOF:
                    // strchr also finds the terminating NUL of the member string, so without the
                    // first test the end of the subject would count as a member.
                    if (*input_ == '\0' || std::strchr(reinterpret_cast<const char*>(opnd), *input_) == nullptr)
                        return 0;
                    ++input_;
                    break;
                case ANYBUT:
                    if (*input_ == '\0' || std::strchr(reinterpret_cast<const char*>(opnd), *input_) != nullptr)
                        return 0;
                    ++input_;
                    break;
                case CLASS:
                    if (*input_ == '\0' || !in_class(*opnd, *input_)) return 0;
                    ++input_;
                    break;
                case WORDA:
                    // The start of a word needs a word character here and none before. At the
                    // start of the subject the character before is not read.
                    if (!is_word(*input_) || (input_ > bol_ && is_word(input_[-1]))) return 0;
                    break;
                case WORDZ:
                    if (is_word(*input_)) return 0;
                    break;
                case NOTHING:
                case BACK:
                    break;
                case BRANCH: {
                    if (next == kNone || prog_.op(next) != BRANCH) {
                        next = prog_.operand(scan);  // no choice: no recursion
                        break;
                    }
                    // Alternatives are tried from left to right and the first that lets the whole
                    // rest match wins, even if a later one would be longer. A negative code ends
                    // the search as well.
                    do {
                        const unsigned char* save = input_;
                        int r = match(prog_.operand(scan));
                        if (r != 0) return r;
                        input_ = save;
                        scan = prog_.next(scan);
                    } while (scan != kNone && prog_.op(scan) == BRANCH);
                    return 0;
                }
                case STAR:
                case PLUS: {
                    unsigned char nextch = 0;
                    // When literal text follows the repeat, its first character is known, and
                    // places where it does not stand are skipped without recursion.
                    if (next != kNone && prog_.op(next) == EXACTLY) nextch = prog_.code[prog_.operand(next)];
                    long min = op == STAR ? 0 : 1;
                    const unsigned char* save = input_;
                    int error = 0;
                    long no = repeat(prog_.operand(scan), error);
                    if (error != 0) return error;
                    if (steps_ > kRegexpMaxSteps) return too_complex();
                    // Takes as much as possible and gives back one character at a time. For .*b on
                    // "abcb" the repeat takes 4; at 4 the subject has ended and is skipped, at 3
                    // there is a b and the rest matches.
                    while (no >= min) {
                        if (nextch == 0 || *input_ == nextch) {
                            int r = match(next);
                            if (r != 0) return r;
                        }
                        --no;
                        input_ = save + no;
                    }
                    return 0;
                }
                case END:
                    return 1;
                default: {
                    bool open = (op >= OPEN && op < OPEN + 10);
                    bool close = (op >= CLOSE && op < CLOSE + 10);
                    if (!open && !close) return report(-99, "regexp corruption");
                    // A bare opcode has its number in the operand byte, otherwise the distance
                    // from the base is the number: 23 is group 3.
                    int number = (op == OPEN || op == CLOSE) ? *opnd : op - (open ? OPEN : CLOSE);
                    const unsigned char* save = input_;
                    int r = match(next);
                    if (r == 1 && number < nmatch_) {
                        // Only the innermost successful pass records it.
                        int& slot = open ? positions_[number].start : positions_[number].end;
                        // Written while the recursion returns, so failed paths leave no trace and
                        // the last round of a loop comes first. For (ab)* on "abab" the second
                        // round records 2 and 4, and the first finds both slots filled.
                        if (slot == -1) slot = offset(save);
                    }
                    return r;
                }
            }
            scan = next;
        }
        // A chain that ends without an End node has no valid continuation, so this is an error and
        // not a mismatch.
        return report(-99, "corrupted pointers");
    }

    Program prog_;
    const unsigned char* bol_;
    const unsigned char* input_ = nullptr;
    int nmatch_;
    regmatch_pos* positions_;
    uintptr_t floor_ = 0;
    long steps_ = 0;
    int depth_ = 0;
};

}  // namespace

// On success the caller owns one allocated block holding header and program. After any failure
// with a valid out pointer *out is null, because it is cleared before the pattern is looked at.
int re_compile(regexp** out, const char* pattern)
{
    if (out == nullptr) return report(-1, "Invalid out regexp pointer");
    *out = nullptr;
    if (pattern == nullptr) return report(-1, "Invalid expression");

    // First pass: measure.
    int flags = 0;
    Compiler measure(pattern, nullptr);
    if (measure.compile(flags) == kNone) return measure.error();
    // Tested before the allocation and before any link is written, since links have only 15 bits.
    if (measure.size() >= kRegexpMaxProgram) return report(-2, "regexp too big");

    regexp* r = static_cast<regexp*>(std::malloc(sizeof(regexp) + static_cast<size_t>(measure.size())));
    if (r == nullptr) return report(-3, "out of space");
    // Clears the header only, so that unused hints stay zero; the second pass writes the program
    // bytes.
    std::memset(r, 0, sizeof(regexp));
    r->magic = kRegexpMagic;
    r->programSize = measure.size();

    // Second pass: emit.
    Compiler emit(pattern, r->program());
    if (emit.compile(flags) == kNone) {
        std::free(r);
        return emit.error();
    }
    // Counts the whole match as group 0, so (a)(b) gives 3.
    r->subexpCount = emit.groups();

    // Hints, when the expression is a single branch.
    Program prog{r->program()};
    long first = 0;
    long after = prog.next(first);
    // The program starts with a Branch, and one followed directly by End has no alternatives. With
    // several, none of the hints would hold for all of them.
    if (after != kNone && prog.op(after) == END) {
        long scan = prog.operand(first);
        if (prog.op(scan) == EXACTLY)
            r->firstChar = prog.code[prog.operand(scan)];
        else if (prog.op(scan) == BOL)
            r->anchored = 1;
        // Searching for required text pays off when the expression starts with a long repeat,
        // which would be expensive at each starting point. The walk stays on the outer chain, so
        // text inside groups, optional parts and loops is not taken as required.
        if (flags & SPSTART) {
            const char* longest = nullptr;
            size_t len = 0;
            for (; scan != kNone; scan = prog.next(scan)) {
                if (prog.op(scan) != EXACTLY) continue;
                const char* s = reinterpret_cast<const char*>(prog.code + prog.operand(scan));
                // On equal length the later text wins: .*ab.*cd requires "cd". The pointer leads
                // into the program, so it lives exactly as long as the block.
                if (std::strlen(s) >= len) {
                    longest = s;
                    len = std::strlen(s);
                }
            }
            r->mustContain = longest;
            r->mustLength = static_cast<int>(len);
        }
    }
    *out = r;
    return 0;
}

int regexec(const regexp* prog, const char* subject, int nmatch, regmatch_pos* positions)
{
    if (prog == nullptr || subject == nullptr || (nmatch > 0 && positions == nullptr))
        return report(-1, "NULL argument to regexec");
    if (prog->magic != kRegexpMagic) return report(-1, "corrupted regexp");
    if (nmatch < 0) nmatch = 0;

    // This way out, like a missing first character below, leaves positions untouched, so they may
    // be read only after a return of 1.
    if (prog->mustContain != nullptr && std::strstr(subject, prog->mustContain) == nullptr) return 0;

    Matcher m(prog, subject, nmatch, positions);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(subject);
    // '^' matches only at the start of the subject, never after a newline, so one attempt decides.
    if (prog->anchored) return m.attempt(s);
    if (prog->firstChar != 0) {
        for (const char* p = subject; (p = std::strchr(p, static_cast<char>(prog->firstChar))) != nullptr; ++p) {
            int r = m.attempt(reinterpret_cast<const unsigned char*>(p));
            if (r != 0) return r;
        }
        return 0;
    }
    // Starting points go from left to right, so the leftmost match is reported. The terminating
    // NUL is tried too: '$' on "ab" matches there, with start and end both 2.
    do {
        int r = m.attempt(s);
        if (r != 0) return r;
    } while (*s++ != '\0');
    return 0;
}

// The result is also the nmatch that makes regexec report every group together with the whole
// match.
int re_nsubexp(const regexp* prog)
{
    if (prog == nullptr) return report(-1, "NULL argument to re_nsubexp");
    if (prog->magic != kRegexpMagic) return report(-1, "corrupted regexp");
    return prog->subexpCount;
}

}  // namespace lk
