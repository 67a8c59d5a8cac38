#include "libcommon/qx_list.h"

#include "libcommon/qx_errors.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- allocation hooks ---------------------------------------------------------

namespace {
void* default_alloc(size_t size) { return std::malloc(size); }
void default_free(void* p) { std::free(p); }
char* default_strdup(const char* s) { return ::strdup(s); }

// Atomic so that a late replacement is at least not a data race.
std::atomic<qx_alloc_hook> g_alloc{default_alloc};
std::atomic<qx_free_hook> g_free{default_free};
std::atomic<qx_strdup_hook> g_strdup{default_strdup};
}  // namespace

void* qx_malloc(size_t size) { return g_alloc.load(std::memory_order_acquire)(size); }

void qx_free(void* ptr) { g_free.load(std::memory_order_acquire)(ptr); }

char* qx_strdup(const char* text)
{
    if (!text)
        return nullptr;
    return g_strdup.load(std::memory_order_acquire)(text);
}

void qx_set_allocator(qx_alloc_hook alloc, qx_free_hook free_fn, qx_strdup_hook dup)
{
    if (alloc)
        g_alloc.store(alloc, std::memory_order_release);
    if (free_fn)
        g_free.store(free_fn, std::memory_order_release);
    if (dup)
        g_strdup.store(dup, std::memory_order_release);
}

// ---- qx_dlist -----------------------------------------------------------------

namespace {
qx_dlist* new_dnode(void* data)
{
    auto* n = static_cast<qx_dlist*>(std::calloc(1, sizeof(qx_dlist)));
    if (n)
        n->data = data;
    return n;
}

qx_dlist* dlist_last(qx_dlist* list)
{
    if (!list)
        return nullptr;
    while (list->next)
        list = list->next;
    return list;
}

// Unlinks `node` from the list starting at `first`; returns the new first node.
qx_dlist* dlist_unlink(qx_dlist* first, qx_dlist* node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    std::free(node);
    return first;
}
}  // namespace

qx_dlist* qx_dlist_append(qx_dlist* list, void* data)
{
    qx_dlist* n = new_dnode(data);
    if (!n)
        return list;
    if (!list)
        return n;
    qx_dlist* last = dlist_last(list);
    last->next = n;
    n->prev = last;
    return list;
}

qx_dlist* qx_dlist_prepend(qx_dlist* list, void* data)
{
    qx_dlist* n = new_dnode(data);
    if (!n)
        return list;
    n->next = list;
    if (list)
        list->prev = n;
    return n;
}

qx_dlist* qx_dlist_find(qx_dlist* list, void* data)
{
    for (; list; list = list->next)
        if (list->data == data)
            return list;
    return nullptr;
}

void qx_dlist_foreach(qx_dlist* list, qx_visit_fn fn, void* arg)
{
    if (!fn)
        return;
    while (list) {
        qx_dlist* next = list->next;  // the visitor may free the element
        fn(list->data, arg);
        list = next;
    }
}

size_t qx_dlist_length(qx_dlist* list)
{
    size_t n = 0;
    for (; list; list = list->next)
        ++n;
    return n;
}

qx_dlist* qx_dlist_remove(qx_dlist* list, void* data)
{
    qx_dlist* node = qx_dlist_find(list, data);
    return node ? dlist_unlink(list, node) : list;
}

qx_dlist* qx_dlist_remove_if(qx_dlist* list, qx_pred_fn pred, void* arg)
{
    if (!pred)
        return list;
    qx_dlist* node = list;
    while (node) {
        qx_dlist* next = node->next;
        if (pred(node->data, arg))
            list = dlist_unlink(list, node);
        node = next;
    }
    return list;
}

qx_dlist* qx_dlist_filter(qx_dlist* list, qx_pred_fn pred, void* arg)
{
    if (!pred)
        return nullptr;
    qx_dlist* out = nullptr;
    qx_dlist* tail = nullptr;
    for (; list; list = list->next) {
        if (!pred(list->data, arg))
            continue;
        qx_dlist* n = new_dnode(list->data);
        if (!n)
            continue;
        if (tail) {
            tail->next = n;
            n->prev = tail;
        } else {
            out = n;
        }
        tail = n;
    }
    return out;
}

qx_dlist* qx_dlist_reverse(qx_dlist* list)
{
    qx_dlist* last = nullptr;
    while (list) {
        qx_dlist* next = list->next;
        list->next = list->prev;
        list->prev = next;
        last = list;
        list = next;
    }
    return last;
}

qx_dlist* qx_dlist_sort(qx_dlist* list, qx_cmp_fn cmp)
{
    size_t n = qx_dlist_length(list);
    if (n < 2)
        return list;
    qx_heap* heap = qx_heap_new(n, cmp);
    if (!heap)
        return list;
    for (qx_dlist* node = list; node; node = node->next)
        qx_heap_push(heap, node->data);
    for (qx_dlist* node = list; node; node = node->next)
        node->data = qx_heap_pop(heap);
    qx_heap_free(heap);
    return list;
}

void qx_dlist_free(qx_dlist* list)
{
    while (list) {
        qx_dlist* next = list->next;
        std::free(list);
        list = next;
    }
}

// ---- qx_queue -----------------------------------------------------------------

qx_queue* qx_queue_new() { return static_cast<qx_queue*>(std::calloc(1, sizeof(qx_queue))); }

void qx_queue_push(qx_queue* q, void* data)
{
    if (!q)
        return;
    qx_dlist* n = new_dnode(data);
    if (!n)
        return;
    if (q->last) {
        q->last->next = n;
        n->prev = q->last;
    } else {
        q->first = n;
    }
    q->last = n;
}

qx_dlist* qx_queue_push_front(qx_queue* q, void* data)
{
    if (!q)
        return nullptr;
    q->first = qx_dlist_prepend(q->first, data);
    if (!q->last)
        q->last = q->first;
    return q->first;
}

void* qx_queue_pop(qx_queue* q)
{
    if (!q || !q->first)
        return nullptr;
    qx_dlist* n = q->first;
    void* data = n->data;
    q->first = n->next;
    if (q->first)
        q->first->prev = nullptr;
    else
        q->last = nullptr;
    std::free(n);
    return data;
}

void* qx_queue_pop_back(qx_queue* q)
{
    if (!q || !q->last)
        return nullptr;
    qx_dlist* n = q->last;
    void* data = n->data;
    q->last = n->prev;
    if (q->last)
        q->last->next = nullptr;
    else
        q->first = nullptr;
    std::free(n);
    return data;
}

qx_dlist* qx_queue_remove(qx_queue* q, void* data)
{
    if (!q)
        return nullptr;
    q->first = qx_dlist_remove(q->first, data);
    q->last = dlist_last(q->first);
    return q->last;
}

qx_dlist* qx_queue_sort(qx_queue* q, qx_cmp_fn cmp)
{
    if (!q)
        return nullptr;
    q->first = qx_dlist_sort(q->first, cmp);
    q->last = dlist_last(q->first);
    return q->last;
}

size_t qx_queue_length(qx_queue* q) { return q ? qx_dlist_length(q->first) : 0; }

void qx_queue_foreach(qx_queue* q, qx_visit_fn fn, void* arg)
{
    if (q)
        qx_dlist_foreach(q->first, fn, arg);
}

void qx_queue_free(qx_queue* q)
{
    if (!q)
        return;
    qx_dlist_free(q->first);
    std::free(q);
}

// ---- qx_list ------------------------------------------------------------------

namespace {
qx_list* new_node(void* data)
{
    auto* n = static_cast<qx_list*>(qx_malloc(sizeof(qx_list)));
    if (n) {
        n->data = data;
        n->next = nullptr;
    }
    return n;
}

qx_list* list_tail(qx_list* list)
{
    while (list->next)
        list = list->next;
    return list;
}

// The node before `node` (the head when it is the first), or null.
qx_list* list_pred(qx_list* list, qx_list* node)
{
    for (qx_list* p = list; p->next; p = p->next)
        if (p->next == node)
            return p;
    return nullptr;
}

void free_chain(qx_list* node, qx_free_fn free_fn)
{
    while (node) {
        qx_list* next = node->next;
        if (free_fn && node->data)
            free_fn(node->data);
        qx_free(node);
        node = next;
    }
}
}  // namespace

qx_list* qx_list_create() { return new_node(nullptr); }

int qx_list_append(qx_list* list, void* data)
{
    if (!list)
        return QX_ERR_FAILED;
    qx_list* n = new_node(data);
    if (!n)
        return QX_ERR_FAILED;
    list_tail(list)->next = n;
    return QX_OK;
}

int qx_list_prepend(qx_list* list, void* data)
{
    if (!list)
        return QX_ERR_FAILED;
    qx_list* n = new_node(data);
    if (!n)
        return QX_ERR_FAILED;
    n->next = list->next;
    list->next = n;
    return QX_OK;
}

qx_list* qx_list_first(qx_list* list) { return list ? list->next : nullptr; }

qx_list* qx_list_next(qx_list* node) { return node ? node->next : nullptr; }

void* qx_list_nth(qx_list* list, size_t index)
{
    for (qx_list* n = qx_list_first(list); n; n = n->next, --index)
        if (index == 0)
            return n->data;
    return nullptr;
}

size_t qx_list_length(qx_list* list)
{
    size_t len = 0;
    for (qx_list* n = qx_list_first(list); n; n = n->next)
        ++len;
    return len;
}

int qx_list_is_empty(qx_list* list) { return (list && !list->next) ? 0 : -1; }

int qx_list_foreach(qx_list* list, qx_elem_fn fn)
{
    if (!list || !fn)
        return 0;
    int sum = 0;
    for (qx_list* n = list->next; n;) {
        qx_list* next = n->next;  // the function may release the element
        if (n->data)
            sum += fn(n->data);
        n = next;
    }
    return sum;
}

int qx_list_concat(qx_list* first, qx_list* second)
{
    if (!first)
        return QX_ERR_FAILED;
    if (!second || first == second)
        return QX_OK;
    list_tail(first)->next = second->next;
    second->next = nullptr;
    return QX_OK;
}

qx_list* qx_list_merge(qx_list* first, qx_list* second)
{
    if (!first && !second)
        return nullptr;
    qx_list* merged = qx_list_create();
    if (!merged)
        return nullptr;
    if (first == second)
        second = nullptr;
    if (first) {
        merged->next = first->next;
        qx_free(first);
    }
    if (second) {
        list_tail(merged)->next = second->next;
        qx_free(second);
    }
    return merged;
}

int qx_list_remove_with(qx_list* list, void* data, qx_free_fn free_fn)
{
    if (!list || !list->next || !data)
        return QX_ERR_FAILED;
    for (qx_list* p = list; p->next; p = p->next) {
        qx_list* n = p->next;
        if (n->data != data)
            continue;
        if (free_fn)
            free_fn(data);
        p->next = n->next;
        qx_free(n);
        return QX_OK;
    }
    return QX_ERR_FAILED;
}

int qx_list_remove(qx_list* list, void* data) { return qx_list_remove_with(list, data, nullptr); }

int qx_list_remove_nth(qx_list* list, size_t index)
{
    if (!list)
        return QX_ERR_FAILED;
    for (qx_list* p = list; p->next; p = p->next, --index) {
        if (index != 0)
            continue;
        qx_list* n = p->next;
        p->next = n->next;
        qx_free(n->data);
        qx_free(n);
        return QX_OK;
    }
    return QX_ERR_FAILED;
}

namespace {
int remove_node(qx_list* list, qx_list* node, qx_free_fn free_fn)
{
    if (!list || !node || !node->data || node == list)
        return QX_ERR_FAILED;
    qx_list* pred = list_pred(list, node);
    if (!pred)
        return QX_ERR_FAILED;
    if (free_fn)
        free_fn(node->data);
    qx_list* succ = node->next;
    if (succ) {
        // The node stays valid for a caller that walks on from it.
        node->data = succ->data;
        node->next = succ->next;
        qx_free(succ);
    } else {
        pred->next = nullptr;
        qx_free(node);
    }
    return QX_OK;
}
}  // namespace

int qx_list_remove_node(qx_list* list, qx_list* node) { return remove_node(list, node, nullptr); }

int qx_list_remove_node_with(qx_list* list, qx_list* node, qx_free_fn free_fn)
{
    if (!free_fn)
        return QX_ERR_FAILED;
    return remove_node(list, node, free_fn);
}

void qx_list_clear_nodes(qx_list* list)
{
    if (!list)
        return;
    free_chain(list->next, nullptr);
    list->next = nullptr;
}

void qx_list_clear(qx_list* list, qx_free_fn free_fn)
{
    // Without a free function the nodes are still released (the elements stay
    // the caller's): emptying the head alone would lose them.
    if (!list)
        return;
    free_chain(list->next, free_fn);
    list->next = nullptr;
}

void qx_list_free(qx_list* list, qx_free_fn free_fn)
{
    if (!list || !free_fn)
        return;
    free_chain(list, free_fn);
}

void qx_list_free_nodes(qx_list* list) { free_chain(list, nullptr); }

namespace {
void dump(qx_list* list, qx_elem_fn print_fn)
{
    std::fputs(" ----[ list dump ]----\n\n", stderr);
    std::fputs(" (head) ", stderr);
    if (list && list->next) {
        for (qx_list* n = list->next; n; n = n->next) {
            std::fputs("-> <node - data:", stderr);
            if (!n->data)
                std::fputs("null> ", stderr);
            else if (print_fn) {
                std::fflush(stderr);
                print_fn(n->data);
                std::fputs("> ", stderr);
            } else
                std::fprintf(stderr, "%p> ", n->data);
            if (n->next)
                std::fputs("->data ", stderr);
        }
        std::fputs("-> NULL", stderr);
    }
    std::fputs("\n\n", stderr);
}
}  // namespace

void qx_list_dump(qx_list* list) { dump(list, nullptr); }

void qx_list_dump_with(qx_list* list, qx_elem_fn print_fn) { dump(list, print_fn); }

void qx_list_print(qx_list* list, qx_elem_fn print_fn, const char* title)
{
    if (!list || !print_fn)
        return;
    if (title)
        std::printf("%s\n", title);
    for (qx_list* n = list->next; n; n = n->next)
        if (n->data)
            print_fn(n->data);
    std::fputs("\n\n", stdout);
}

// ---- qx_heap ------------------------------------------------------------------

namespace {
constexpr size_t kNone = static_cast<size_t>(-1);

// The child of entry i that should rise above it, or kNone. A child equal to its
// parent does not move; of two children that both beat the parent the right one
// is taken only when it strictly beats the left.
size_t heap_choose(const qx_heap* h, size_t i)
{
    size_t l = 2 * i + 1;
    if (l >= h->count)
        return kNone;
    size_t r = l + 1;
    bool left_wins = h->cmp(h->entries[l], h->entries[i]) > 0;
    if (r < h->count && h->cmp(h->entries[r], h->entries[i]) > 0) {
        if (!left_wins || h->cmp(h->entries[r], h->entries[l]) > 0)
            return r;
        return l;
    }
    return left_wins ? l : kNone;
}

void heap_swap(qx_heap* h, size_t a, size_t b)
{
    void* t = h->entries[a];
    h->entries[a] = h->entries[b];
    h->entries[b] = t;
}

void heap_down(qx_heap* h, size_t i)
{
    for (;;) {
        size_t c = heap_choose(h, i);
        if (c == kNone)
            return;
        heap_swap(h, i, c);
        i = c;
    }
}

void heap_up(qx_heap* h, size_t i)
{
    for (;;) {
        size_t c = heap_choose(h, i);
        if (c == kNone)
            return;
        heap_swap(h, i, c);
        if (i == 0)
            return;
        i = (i - 1) / 2;
    }
}
}  // namespace

qx_heap* qx_heap_new(size_t capacity, qx_cmp_fn cmp)
{
    auto* h = static_cast<qx_heap*>(std::calloc(1, sizeof(qx_heap)));
    if (!h)
        return nullptr;
    if (capacity) {
        h->entries = static_cast<void**>(std::calloc(capacity, sizeof(void*)));
        if (!h->entries) {
            std::free(h);
            return nullptr;
        }
    }
    h->capacity = capacity;
    h->cmp = cmp ? cmp : qx_cmp_int_asc;
    return h;
}

int qx_heap_push(qx_heap* heap, void* value)
{
    if (!heap)
        return QX_ERR_FAILED;
    if (heap->count >= heap->capacity)
        return QX_ERR_TABLE_FULL;
    heap->entries[heap->count++] = value;
    if (heap->count >= 2)
        heap_up(heap, (heap->count - 2) / 2);
    return QX_OK;
}

void* qx_heap_pop(qx_heap* heap)
{
    if (!heap || heap->count == 0)
        return nullptr;
    void* top = heap->entries[0];
    heap->entries[0] = heap->entries[--heap->count];
    heap_down(heap, 0);
    return top;
}

void* qx_heap_replace_top(qx_heap* heap, void* value)
{
    if (!heap || heap->count == 0 || heap->cmp(heap->entries[0], value) < 0)
        return value;
    void* top = heap->entries[0];
    heap->entries[0] = value;
    heap_down(heap, 0);
    return top;
}

void* qx_heap_offer(qx_heap* heap, void* value)
{
    if (!heap)
        return value;
    if (heap->count >= heap->capacity)
        return qx_heap_replace_top(heap, value);
    qx_heap_push(heap, value);
    return nullptr;
}

void qx_heap_free(qx_heap* heap)
{
    if (!heap)
        return;
    std::free(heap->entries);
    std::free(heap);
}

// ---- comparators and callbacks ------------------------------------------------

namespace {
// The wrapping difference of the low 32 bits (no signed overflow).
int diff32(void* x, void* y)
{
    auto ux = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(x));
    auto uy = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(y));
    return static_cast<int32_t>(ux - uy);
}

int cmp_bytes(const void* x, const void* y)
{
    const char* a = x ? static_cast<const char*>(x) : "";
    const char* b = y ? static_cast<const char*>(y) : "";
    int r = std::strcmp(a, b);  // compares as unsigned char
    return (r > 0) - (r < 0);
}
}  // namespace

int qx_cmp_int_asc(void* a, void* b) { return diff32(b, a); }
int qx_cmp_int_desc(void* a, void* b) { return diff32(a, b); }
int qx_cmp_str_asc(void* a, void* b) { return cmp_bytes(b, a); }
int qx_cmp_str_desc(void* a, void* b) { return cmp_bytes(a, b); }

int qx_free_element(void* element)
{
    std::free(element);
    return 0;
}

int qx_free_pair(void* key, void* value)
{
    std::free(key);
    std::free(value);
    return 0;
}

int qx_print_element(void* element)
{
    std::printf("List element %s\n", element ? static_cast<const char*>(element) : "(null)");
    return 0;
}

int qx_print_pair(void* key, void* value)
{
    std::printf("key: %s value: %s\n", key ? static_cast<const char*>(key) : "(null)",
                value ? static_cast<const char*>(value) : "(null)");
    return 0;
}
