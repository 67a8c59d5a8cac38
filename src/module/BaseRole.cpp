#include "module/BaseRole.h"

#include "libcommon/eventloop/eventloop.h"
#include "libcommon/qx_log.h"
#include "module/GlobalUtil.h"

BaseRole::BaseRole(const char* name) : m_name(name ? name : "")
{
    QX_LOG(QX_LOG_DEBUG, "BaseRole::BaseRole", "Start %s", m_name);
    event_loop_init();
}

BaseRole::~BaseRole()
{
    GlobalUtil::unregisterRole(this);
    event_loop_free();
    QX_LOG(QX_LOG_DEBUG, "BaseRole::~BaseRole", "End %s", m_name);
}

int BaseRole::run()
{
    const int r = prerun();
    if (r != 0)
        return r;
    event_loop_run();
    postrun();
    // The loop is over: from here on the router has no role or module to
    // reach, whatever the destructors of the role still do.
    GlobalUtil::unregisterRole(this);
    return m_result;
}

void BaseRole::abort()
{
    event_loop_abort();
}

bool BaseRole::interceptMessage(uint32_t, const std::string*)
{
    return false;
}

int BaseRole::prerun()
{
    return m_result;
}

void BaseRole::postrun() {}
