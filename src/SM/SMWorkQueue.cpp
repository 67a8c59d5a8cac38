/*
 * Requests are copied to the heap on push; run pops each one, navigates it on its object's machine
 * and frees it, so the caller's own request is left alone.
 */
#include "SM/SMWorkQueue.h"

#include "SM/SMNav.h"

SMWorkQueue* SMWorkQueue::getInstance()
{
    // Never destroyed, so no destructor runs at process exit.
    static SMWorkQueue* instance = new SMWorkQueue();
    return instance;
}

void SMWorkQueue::push(const WorkRequest& request)
{
    m_queue.push_back(new WorkRequest(request));
}

WorkRequest* SMWorkQueue::pop()
{
    if (m_queue.empty())
        return nullptr;
    WorkRequest* request = m_queue.front();
    m_queue.pop_front();
    return request;
}

int SMWorkQueue::run()
{
    if (m_running)
        return 0;
    // Set before the first pop, so an action that calls run returns at once and leaves its
    // requests to this loop.
    m_running = true;
    while (WorkRequest* request = pop()) {
        SMNav* nav = request->obj ? request->obj->getSMNav() : nullptr;
        if (!nav) {
            delete request;
            while (WorkRequest* dropped = pop())
                delete dropped;
            m_running = false;
            return SM_RC_FAILURE;
        }
        nav->navigate(request);
        delete request;
    }
    m_running = false;
    return 0;
}
