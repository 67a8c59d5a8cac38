// Containers of the procedural layer: a doubly linked list (qx_dlist), a queue
// over it (qx_queue), a singly linked list with a head node (qx_list) and a
// bounded binary heap (qx_heap). Elements are untyped pointer-sized values,
// owned by the caller unless a function is handed a free function. None of the
// containers is locked: each belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- callbacks --------------------------------------------------------------

// Comparator: a positive result lets `a` rise above `b` in a heap.
using qx_cmp_fn = int (*)(void* a, void* b);
// Called for every element with the caller's argument.
using qx_visit_fn = void (*)(void* element, void* arg);
// Non-zero keeps (filter) or removes (remove_if) the element.
using qx_pred_fn = int (*)(void* element, void* arg);
// Called for every element; qx_list_foreach sums the results.
using qx_elem_fn = int (*)(void* element);
// Releases one element.
using qx_free_fn = void (*)(void* element);

// ---- allocation hooks ---------------------------------------------------------
// Process-wide; meant to be replaced once at start-up, before other threads run.

using qx_alloc_hook = void* (*)(size_t size);
using qx_free_hook = void (*)(void* ptr);
using qx_strdup_hook = char* (*)(const char* text);

void* qx_malloc(size_t size);
void qx_free(void* ptr);
// A null text gives null without calling the hook.
char* qx_strdup(const char* text);
// Each non-null hook replaces the current one; a null one keeps it.
void qx_set_allocator(qx_alloc_hook alloc, qx_free_hook free_fn, qx_strdup_hook dup);

// ---- qx_dlist -----------------------------------------------------------------
// A list is the pointer to its first node; null is the empty list. Functions that
// change the list return its new first node. When a node cannot be allocated the
// list is returned unchanged and the element is not added.

struct qx_dlist {
    qx_dlist* next;
    qx_dlist* prev;
    void* data;
};

qx_dlist* qx_dlist_append(qx_dlist* list, void* data);
qx_dlist* qx_dlist_prepend(qx_dlist* list, void* data);
qx_dlist* qx_dlist_find(qx_dlist* list, void* data);
void qx_dlist_foreach(qx_dlist* list, qx_visit_fn fn, void* arg);
size_t qx_dlist_length(qx_dlist* list);
// Unlinks and frees the first node holding `data` (the element is untouched).
qx_dlist* qx_dlist_remove(qx_dlist* list, void* data);
qx_dlist* qx_dlist_remove_if(qx_dlist* list, qx_pred_fn pred, void* arg);
// A new list of the elements the predicate keeps; `list` is untouched.
qx_dlist* qx_dlist_filter(qx_dlist* list, qx_pred_fn pred, void* arg);
// Reverses in place; returns the old last node.
qx_dlist* qx_dlist_reverse(qx_dlist* list);
// Sorts the elements in place through a heap (the nodes stay where they are).
// A null comparator means qx_cmp_int_asc. Left unsorted when the heap cannot
// be allocated.
qx_dlist* qx_dlist_sort(qx_dlist* list, qx_cmp_fn cmp);
void qx_dlist_free(qx_dlist* list);

// ---- qx_queue -----------------------------------------------------------------

struct qx_queue {
    qx_dlist* first;
    qx_dlist* last;
};

qx_queue* qx_queue_new();
void qx_queue_push(qx_queue* q, void* data);
// Returns the new first node.
qx_dlist* qx_queue_push_front(qx_queue* q, void* data);
// Both give 0 when the queue is empty or missing.
void* qx_queue_pop(qx_queue* q);
void* qx_queue_pop_back(qx_queue* q);
// Both return the (recomputed) last node.
qx_dlist* qx_queue_remove(qx_queue* q, void* data);
qx_dlist* qx_queue_sort(qx_queue* q, qx_cmp_fn cmp);
size_t qx_queue_length(qx_queue* q);
void qx_queue_foreach(qx_queue* q, qx_visit_fn fn, void* arg);
void qx_queue_free(qx_queue* q);

// ---- qx_list ------------------------------------------------------------------
// A head node whose data stays 0, followed by the element nodes. The list is the
// pointer to its head. Nodes come from the allocation hooks. Results are 0 for
// success and -1 for failure unless said otherwise.

struct qx_list {
    void* data;
    qx_list* next;
};

qx_list* qx_list_create();
int qx_list_append(qx_list* list, void* data);
int qx_list_prepend(qx_list* list, void* data);
qx_list* qx_list_first(qx_list* list);
qx_list* qx_list_next(qx_list* node);
// The element at the zero-based index; 0 beyond the end.
void* qx_list_nth(qx_list* list, size_t index);
size_t qx_list_length(qx_list* list);
// 0 when the list exists and is empty; -1 when it has elements or is missing.
int qx_list_is_empty(qx_list* list);
// Calls fn on every non-null element; returns the sum of the results.
int qx_list_foreach(qx_list* list, qx_elem_fn fn);
// Moves the elements of `second` to the end of `first`; `second` is left empty.
// -1 when `first` is missing; 0 when `second` is.
int qx_list_concat(qx_list* first, qx_list* second);
// A new list holding the elements of `first` then `second`; both heads are freed.
// Null when both are missing (or the new head cannot be allocated, which leaves
// both lists as they were).
qx_list* qx_list_merge(qx_list* first, qx_list* second);
int qx_list_remove(qx_list* list, void* data);
int qx_list_remove_with(qx_list* list, void* data, qx_free_fn free_fn);
// Frees the element with qx_free and the node.
int qx_list_remove_nth(qx_list* list, size_t index);
// Removes the element held by `node`. A node with a successor keeps its address
// and takes over the successor's element (the successor's node is freed), so a
// walk can go on from it; the last node is freed.
int qx_list_remove_node(qx_list* list, qx_list* node);
int qx_list_remove_node_with(qx_list* list, qx_list* node, qx_free_fn free_fn);
// Frees the element nodes, keeps the (now empty) head; elements untouched.
void qx_list_clear_nodes(qx_list* list);
// Frees the element nodes, calling free_fn on every non-null element when given;
// keeps the head.
void qx_list_clear(qx_list* list, qx_free_fn free_fn);
// Frees every node including the head, calling free_fn on every non-null
// element; does nothing without a free function.
void qx_list_free(qx_list* list, qx_free_fn free_fn);
// Frees every node including the head; elements untouched.
void qx_list_free_nodes(qx_list* list);
// Diagnostic dumps on the standard error stream.
void qx_list_dump(qx_list* list);
void qx_list_dump_with(qx_list* list, qx_elem_fn print_fn);
// Title and a line feed, print_fn on every non-null element, two line feeds.
void qx_list_print(qx_list* list, qx_elem_fn print_fn, const char* title);

// ---- qx_heap ------------------------------------------------------------------
// A child rises above its parent when cmp(child, parent) > 0.

struct qx_heap {
    size_t count;
    size_t capacity;
    void** entries;
    qx_cmp_fn cmp;
};

// A null comparator means qx_cmp_int_asc (smallest first). Null on allocation
// failure.
qx_heap* qx_heap_new(size_t capacity, qx_cmp_fn cmp);
// 0, or -6 when the heap is full (unchanged), -1 when it is missing.
int qx_heap_push(qx_heap* heap, void* value);
// The top value; 0 when the heap is missing or empty.
void* qx_heap_pop(qx_heap* heap);
// Missing heap: returns value. Full: as qx_heap_replace_top. Else pushes, returns 0.
void* qx_heap_offer(qx_heap* heap, void* value);
// Returns value (not taken) when the heap is missing or empty or
// cmp(top, value) < 0; else puts value on top and returns the old top.
void* qx_heap_replace_top(qx_heap* heap, void* value);
void qx_heap_free(qx_heap* heap);

// ---- comparators and callbacks ------------------------------------------------
// The integer comparators take the low 32 bits of each element and return their
// wrapping signed 32-bit difference.

int qx_cmp_int_asc(void* a, void* b);   // b - a: smallest first
int qx_cmp_int_desc(void* a, void* b);  // a - b: largest first
int qx_cmp_str_asc(void* a, void* b);   // bytes of b against a: ascending text
int qx_cmp_str_desc(void* a, void* b);  // bytes of a against b: descending text
int qx_free_element(void* element);     // free(); returns 0
int qx_free_pair(void* key, void* value);
int qx_print_element(void* element);    // "List element %s\n" on stdout
int qx_print_pair(void* key, void* value);

// Integers travel in the element slots as pointer-sized values.
inline void* qx_int_elem(intptr_t v) { return reinterpret_cast<void*>(v); }
inline intptr_t qx_elem_int(void* e) { return reinterpret_cast<intptr_t>(e); }
