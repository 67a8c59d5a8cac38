// Containers against the standard library and the edge cases their callers rely on.
#include "libcommon/qx_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

void* E(intptr_t v) { return qx_int_elem(v); }

std::vector<intptr_t> values(qx_dlist* l)
{
    std::vector<intptr_t> out;
    for (; l; l = l->next)
        out.push_back(qx_elem_int(l->data));
    return out;
}

// Walks backwards from the last node: the prev links must mirror next.
std::vector<intptr_t> values_backwards(qx_dlist* l)
{
    std::vector<intptr_t> out;
    qx_dlist* last = l;
    while (last && last->next)
        last = last->next;
    for (; last; last = last->prev)
        out.insert(out.begin(), qx_elem_int(last->data));
    return out;
}

std::vector<intptr_t> values(qx_list* l)
{
    std::vector<intptr_t> out;
    for (qx_list* n = qx_list_first(l); n; n = qx_list_next(n))
        out.push_back(qx_elem_int(n->data));
    return out;
}

qx_dlist* make_dlist(const std::vector<intptr_t>& v)
{
    qx_dlist* l = nullptr;
    for (intptr_t x : v)
        l = qx_dlist_append(l, E(x));
    return l;
}

qx_list* make_list(const std::vector<intptr_t>& v)
{
    qx_list* l = qx_list_create();
    for (intptr_t x : v)
        EXPECT_EQ(qx_list_append(l, E(x)), 0);
    return l;
}

using Vec = std::vector<intptr_t>;

}  // namespace

TEST(DList, SortAndHeapAgreeWithStdOnRandomData)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        size_t n = rng() % 60;
        Vec v(n);
        for (auto& x : v)
            x = static_cast<int32_t>(rng() % 41) - 20;  // duplicates and negatives

        qx_dlist* asc = qx_dlist_sort(make_dlist(v), nullptr);
        Vec want = v;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(values(asc), want);
        EXPECT_EQ(values_backwards(asc), want);
        qx_dlist_free(asc);

        qx_dlist* desc = qx_dlist_sort(make_dlist(v), qx_cmp_int_desc);
        std::sort(want.begin(), want.end(), std::greater<>());
        EXPECT_EQ(values(desc), want);
        qx_dlist_free(desc);

        // Interleaved pushes and pops against a priority queue (smallest first).
        qx_heap* h = qx_heap_new(n + 1, nullptr);
        std::priority_queue<intptr_t, Vec, std::greater<>> pq;
        for (intptr_t x : v) {
            ASSERT_EQ(qx_heap_push(h, E(x)), 0);
            pq.push(x);
            if (rng() % 3 == 0) {
                EXPECT_EQ(qx_elem_int(qx_heap_pop(h)), pq.top());
                pq.pop();
            }
        }
        while (!pq.empty()) {
            EXPECT_EQ(qx_elem_int(qx_heap_pop(h)), pq.top());
            pq.pop();
        }
        EXPECT_EQ(h->count, 0u);
        qx_heap_free(h);
    }

    qx_dlist* s = qx_dlist_sort(make_dlist({3, 1, 2}), nullptr);
    EXPECT_EQ(values(s), (Vec{1, 2, 3}));
    s = qx_dlist_sort(s, qx_cmp_int_desc);
    EXPECT_EQ(values(s), (Vec{3, 2, 1}));
    qx_dlist_free(s);

    std::vector<std::string> words = {"pear", "Apple", "apple", "\xc3\xa9t\xc3\xa9", "fig"};
    qx_dlist* w = nullptr;
    for (auto& s2 : words)
        w = qx_dlist_append(w, s2.data());
    w = qx_dlist_sort(w, qx_cmp_str_asc);
    std::vector<std::string> got;
    for (qx_dlist* n = w; n; n = n->next)
        got.emplace_back(static_cast<char*>(n->data));
    std::sort(words.begin(), words.end());  // std::string compares bytes as unsigned
    EXPECT_EQ(got, words);
    qx_dlist_free(w);
}

TEST(DList, EditingOperations)
{
    // Only the first node holding a duplicated element goes.
    qx_dlist* l = make_dlist({1, 2, 3, 2});
    l = qx_dlist_remove(l, E(2));
    EXPECT_EQ(values(l), (Vec{1, 3, 2}));
    EXPECT_EQ(values_backwards(l), (Vec{1, 3, 2}));
    l = qx_dlist_remove(l, E(9));  // absent: unchanged
    l = qx_dlist_remove(l, E(1));  // the first node
    EXPECT_EQ(values(l), (Vec{3, 2}));
    EXPECT_EQ(l->prev, nullptr);
    EXPECT_EQ(qx_dlist_find(l, E(2))->data, E(2));
    EXPECT_EQ(qx_dlist_find(l, E(1)), nullptr);
    qx_dlist_free(l);

    l = qx_dlist_prepend(make_dlist({2, 3}), E(1));
    EXPECT_EQ(values_backwards(l), (Vec{1, 2, 3}));
    qx_dlist* last = l->next->next;
    qx_dlist* r = qx_dlist_reverse(l);
    EXPECT_EQ(r, last);
    EXPECT_EQ(values(r), (Vec{3, 2, 1}));
    EXPECT_EQ(values_backwards(r), (Vec{3, 2, 1}));

    auto odd = [](void* e, void*) -> int { return qx_elem_int(e) % 2; };
    qx_dlist* f = qx_dlist_filter(r, odd, nullptr);
    EXPECT_EQ(values(f), (Vec{3, 1}));
    EXPECT_EQ(values(r), (Vec{3, 2, 1}));  // untouched
    r = qx_dlist_remove_if(r, odd, nullptr);
    EXPECT_EQ(values(r), (Vec{2}));
    EXPECT_EQ(r->prev, nullptr);
    EXPECT_EQ(r->next, nullptr);

    intptr_t sum = 0;
    qx_dlist_foreach(f, [](void* e, void* a) { *static_cast<intptr_t*>(a) += qx_elem_int(e); }, &sum);
    EXPECT_EQ(sum, 4);
    EXPECT_EQ(qx_dlist_length(f), 2u);
    qx_dlist_free(f);
    qx_dlist_free(r);

    // The empty list is null everywhere.
    EXPECT_EQ(qx_dlist_length(nullptr), 0u);
    EXPECT_EQ(qx_dlist_remove(nullptr, E(1)), nullptr);
    EXPECT_EQ(qx_dlist_reverse(nullptr), nullptr);
    EXPECT_EQ(qx_dlist_sort(nullptr, nullptr), nullptr);
    EXPECT_EQ(qx_dlist_filter(nullptr, odd, nullptr), nullptr);
    qx_dlist_foreach(nullptr, nullptr, nullptr);
}

TEST(Queue, EndsStayConsistent)
{
    qx_queue* q = qx_queue_new();
    EXPECT_EQ(qx_queue_pop(q), nullptr);
    EXPECT_EQ(qx_queue_pop_back(q), nullptr);

    qx_queue_push(q, E(1));
    EXPECT_EQ(qx_queue_pop(q), E(1));
    EXPECT_EQ(q->first, nullptr);
    EXPECT_EQ(q->last, nullptr);

    qx_dlist* front = qx_queue_push_front(q, E(2));  // into an empty queue
    EXPECT_EQ(front, q->first);
    EXPECT_EQ(q->last, q->first);
    qx_queue_push(q, E(3));
    qx_queue_push(q, E(1));
    qx_queue_push_front(q, E(4));
    EXPECT_EQ(values(q->first), (Vec{4, 2, 3, 1}));
    EXPECT_EQ(qx_queue_length(q), 4u);

    qx_dlist* last = qx_queue_sort(q, nullptr);
    EXPECT_EQ(values(q->first), (Vec{1, 2, 3, 4}));
    EXPECT_EQ(last, q->last);
    EXPECT_EQ(q->last->data, E(4));

    last = qx_queue_remove(q, E(4));  // removing the last node moves `last`
    EXPECT_EQ(last, q->last);
    EXPECT_EQ(q->last->data, E(3));
    EXPECT_EQ(qx_queue_pop_back(q), E(3));
    EXPECT_EQ(qx_queue_pop(q), E(1));
    EXPECT_EQ(qx_queue_pop_back(q), E(2));
    EXPECT_EQ(q->first, nullptr);
    EXPECT_EQ(q->last, nullptr);
    qx_queue_push(q, E(5));  // freed with its node
    qx_queue_free(q);

    qx_queue_push(nullptr, E(1));
    EXPECT_EQ(qx_queue_pop(nullptr), nullptr);
    EXPECT_EQ(qx_queue_length(nullptr), 0u);
    qx_queue_free(nullptr);
}

TEST(List, AccessAndRemoval)
{
    qx_list* l = make_list({1, 2, 3});
    ASSERT_EQ(qx_list_prepend(l, E(0)), 0);
    EXPECT_EQ(values(l), (Vec{0, 1, 2, 3}));
    EXPECT_EQ(qx_list_length(l), 4u);
    EXPECT_EQ(qx_list_nth(l, 3), E(3));
    EXPECT_EQ(qx_list_nth(l, 4), nullptr);  // index == length
    EXPECT_EQ(qx_list_is_empty(l), -1);

    // A node with a successor keeps its address and takes the next element.
    qx_list* n1 = qx_list_first(l)->next;  // holds 1
    ASSERT_EQ(qx_list_remove_node(l, n1), 0);
    EXPECT_EQ(n1->data, E(2));
    EXPECT_EQ(values(l), (Vec{0, 2, 3}));
    // The last node goes with its predecessor relinked.
    qx_list* tail = n1->next;
    ASSERT_EQ(qx_list_remove_node(l, tail), 0);
    EXPECT_EQ(values(l), (Vec{0, 2}));
    EXPECT_EQ(n1->next, nullptr);

    qx_list stray{E(7), nullptr};
    EXPECT_EQ(qx_list_remove_node(l, &stray), -1);  // not in the list
    EXPECT_EQ(qx_list_remove_node(l, l), -1);       // the head
    EXPECT_EQ(qx_list_remove_node(l, qx_list_first(l)), -1);  // null element (0)
    EXPECT_EQ(qx_list_remove_node_with(l, n1, nullptr), -1);

    EXPECT_EQ(qx_list_remove(l, E(9)), -1);
    EXPECT_EQ(qx_list_remove(l, nullptr), -1);
    EXPECT_EQ(qx_list_remove(l, E(2)), 0);
    EXPECT_EQ(values(l), (Vec{0}));
    qx_list_free_nodes(l);

    // Owned elements: removal with a free function, nth with qx_free.
    l = qx_list_create();
    for (const char* s : {"a", "b", "c", "d"})
        qx_list_append(l, qx_strdup(s));
    EXPECT_EQ(qx_list_remove_nth(l, 1), 0);  // "b"
    EXPECT_EQ(qx_list_remove_nth(l, 3), -1);
    EXPECT_EQ(qx_list_remove_with(l, qx_list_nth(l, 0), free), 0);  // "a"
    EXPECT_EQ(qx_list_remove_node_with(l, qx_list_first(l), free), 0);  // "c"
    EXPECT_STREQ(static_cast<char*>(qx_list_nth(l, 0)), "d");
    EXPECT_EQ(qx_list_foreach(l, [](void* e) { return static_cast<int>(strlen(static_cast<char*>(e))); }), 1);
    qx_list_free(l, nullptr);  // no free function: nothing happens
    EXPECT_EQ(qx_list_length(l), 1u);
    qx_list_free(l, free);

    // Null lists get the fixed results.
    EXPECT_EQ(qx_list_append(nullptr, E(1)), -1);
    EXPECT_EQ(qx_list_prepend(nullptr, E(1)), -1);
    EXPECT_EQ(qx_list_first(nullptr), nullptr);
    EXPECT_EQ(qx_list_next(nullptr), nullptr);
    EXPECT_EQ(qx_list_nth(nullptr, 0), nullptr);
    EXPECT_EQ(qx_list_length(nullptr), 0u);
    EXPECT_EQ(qx_list_is_empty(nullptr), -1);
    EXPECT_EQ(qx_list_foreach(nullptr, nullptr), 0);
    EXPECT_EQ(qx_list_remove(nullptr, E(1)), -1);
    EXPECT_EQ(qx_list_remove_nth(nullptr, 0), -1);
    EXPECT_EQ(qx_list_remove_node(nullptr, nullptr), -1);
    qx_list_clear(nullptr, nullptr);
    qx_list_free(nullptr, free);
    qx_list_free_nodes(nullptr);
}

TEST(List, ConcatMergeClear)
{
    qx_list* a = make_list({1, 2});
    qx_list* b = make_list({3});
    EXPECT_EQ(qx_list_concat(a, b), 0);
    EXPECT_EQ(values(a), (Vec{1, 2, 3}));
    EXPECT_EQ(qx_list_is_empty(b), 0);
    EXPECT_EQ(qx_list_concat(a, nullptr), 0);
    EXPECT_EQ(qx_list_concat(nullptr, b), -1);

    qx_list* m = qx_list_merge(a, make_list({4, 5}));  // both heads freed
    EXPECT_EQ(values(m), (Vec{1, 2, 3, 4, 5}));
    qx_list* m2 = qx_list_merge(nullptr, m);
    EXPECT_EQ(values(m2), (Vec{1, 2, 3, 4, 5}));
    EXPECT_EQ(qx_list_merge(nullptr, nullptr), nullptr);

    // Clearing without a free function releases the nodes too (LeakSanitizer
    // would report them otherwise) and leaves a usable empty head.
    qx_list_clear(m2, nullptr);
    EXPECT_EQ(qx_list_is_empty(m2), 0);
    qx_list_append(m2, qx_strdup("x"));
    qx_list_clear(m2, free);
    EXPECT_EQ(qx_list_is_empty(m2), 0);
    qx_list_append(m2, E(1));
    qx_list_clear_nodes(m2);
    EXPECT_EQ(qx_list_length(m2), 0u);
    qx_list_free_nodes(m2);
    qx_list_free_nodes(b);
}

namespace {
int g_allocs = 0;
int g_frees = 0;
bool g_fail = false;
void* counting_alloc(size_t n)
{
    if (g_fail)
        return nullptr;
    ++g_allocs;
    return malloc(n);
}
void counting_free(void* p)
{
    if (p)
        ++g_frees;
    free(p);
}
char* counting_strdup(const char* s)
{
    ++g_allocs;
    return strdup(s);
}
}  // namespace

TEST(List, NodesGoThroughTheAllocationHooks)
{
    qx_set_allocator(counting_alloc, counting_free, counting_strdup);
    qx_list* l = make_list({1, 2});
    EXPECT_EQ(g_allocs, 3);
    char* s = qx_strdup("dup");
    EXPECT_EQ(g_allocs, 4);
    EXPECT_EQ(qx_strdup(nullptr), nullptr);
    qx_free(s);

    g_fail = true;
    EXPECT_EQ(qx_list_create(), nullptr);
    EXPECT_EQ(qx_list_append(l, E(3)), -1);
    EXPECT_EQ(qx_list_prepend(l, E(3)), -1);
    EXPECT_EQ(values(l), (Vec{1, 2}));
    g_fail = false;

    qx_set_allocator(nullptr, nullptr, nullptr);  // keeps the counting hooks
    qx_list_free_nodes(l);
    EXPECT_EQ(g_frees, 4);
    qx_set_allocator(malloc, free, strdup);
}

TEST(Heap, BoundsAndTieRules)
{
    qx_heap* h = qx_heap_new(2, nullptr);
    EXPECT_EQ(qx_heap_push(h, E(5)), 0);
    EXPECT_EQ(qx_heap_push(h, E(7)), 0);
    EXPECT_EQ(qx_heap_push(h, E(1)), -6);  // full: unchanged
    EXPECT_EQ(h->count, 2u);
    EXPECT_EQ(qx_heap_offer(h, E(6)), E(5));  // replaces the top
    EXPECT_EQ(qx_heap_offer(h, E(4)), E(4));  // below the top: refused
    EXPECT_EQ(qx_elem_int(qx_heap_pop(h)), 6);
    EXPECT_EQ(qx_elem_int(qx_heap_pop(h)), 7);
    EXPECT_EQ(qx_heap_pop(h), nullptr);
    EXPECT_EQ(qx_heap_replace_top(h, E(3)), E(3));  // empty: not taken
    EXPECT_EQ(qx_heap_offer(h, E(3)), nullptr);     // room: pushed
    EXPECT_EQ(h->count, 1u);
    qx_heap_free(h);

    EXPECT_EQ(qx_heap_push(nullptr, E(1)), -1);
    EXPECT_EQ(qx_heap_pop(nullptr), nullptr);
    EXPECT_EQ(qx_heap_offer(nullptr, E(8)), E(8));
    qx_heap_free(nullptr);
    qx_heap* zero = qx_heap_new(0, nullptr);
    EXPECT_EQ(qx_heap_push(zero, E(1)), -6);
    EXPECT_EQ(qx_heap_offer(zero, E(1)), E(1));
    qx_heap_free(zero);

    // Keys are the tens; the units tell equal keys apart.
    auto by_tens = [](void* a, void* b) { return static_cast<int>(qx_elem_int(b) / 10 - qx_elem_int(a) / 10); };

    // A child equal to its parent does not move: 10, 11, 12 pop as 10, 12, 11.
    h = qx_heap_new(3, by_tens);
    for (int v : {10, 11, 12})
        qx_heap_push(h, E(v));
    Vec order;
    while (h->count)
        order.push_back(qx_elem_int(qx_heap_pop(h)));
    EXPECT_EQ(order, (Vec{10, 12, 11}));
    qx_heap_free(h);

    // Two children that both beat the parent and tie: the left one rises.
    h = qx_heap_new(4, by_tens);
    void* arranged[] = {E(10), E(31), E(30), E(50)};
    memcpy(h->entries, arranged, sizeof arranged);
    h->count = 4;
    order.clear();
    while (h->count)
        order.push_back(qx_elem_int(qx_heap_pop(h)));
    EXPECT_EQ(order, (Vec{10, 31, 30, 50}));
    qx_heap_free(h);
}

TEST(Comparators, WrapWithoutOverflowAndCompareBytesUnsigned)
{
    struct Case {
        intptr_t a, b;
        int asc;
    } cases[] = {
        {1, 2, 1},
        {2, 1, -1},
        {7, 7, 0},
        {INT32_MAX, -1, INT32_MIN},  // 0xffffffff - 0x7fffffff wraps
        {INT32_MIN, INT32_MAX, -1},
        {static_cast<intptr_t>(0x100000001LL), 1, 0},  // only the low 32 bits count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qx_cmp_int_asc(E(c.a), E(c.b)), c.asc) << c.a << " " << c.b;
        EXPECT_EQ(qx_cmp_int_desc(E(c.b), E(c.a)), c.asc) << c.a << " " << c.b;
    }
    char hi[] = "\x80";
    char lo[] = "a";
    EXPECT_EQ(qx_cmp_str_desc(hi, lo), 1);
    EXPECT_EQ(qx_cmp_str_asc(hi, lo), -1);
    EXPECT_EQ(qx_cmp_str_asc(lo, lo), 0);
}

TEST(List, DumpAndPrintFormats)
{
    int x = 0;
    qx_list* l = make_list({});
    qx_list_append(l, nullptr);
    qx_list_append(l, &x);
    char addr[32];
    snprintf(addr, sizeof addr, "%p", static_cast<void*>(&x));

    testing::internal::CaptureStderr();
    qx_list_dump(l);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(" ----[ list dump ]----\n\n (head) -> <node - data:null> ->data -> <node - data:") +
                  addr + "> -> NULL\n\n");

    qx_list* empty = qx_list_create();
    testing::internal::CaptureStderr();
    qx_list_dump(empty);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " ----[ list dump ]----\n\n (head) \n\n");

    char a[] = "alpha";
    char b[] = "beta";
    qx_list_append(empty, a);
    qx_list_append(empty, b);
    testing::internal::CaptureStdout();
    qx_list_print(empty, qx_print_element, "Title");
    qx_print_pair(a, b);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Title\nList element alpha\nList element beta\n\n\nkey: alpha value: beta\n");
    qx_list_free_nodes(empty);
    qx_list_free_nodes(l);
}
