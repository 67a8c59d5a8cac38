/*
 * Feeds two sources of events into listener lists held by one reference-counted implementation
 * that the facade objects share. A VPN notification merely signals m_event; handleChangeCallback
 * then re-reads the tunnel state on the loop and calls the VPN listeners if being connected has
 * changed. Network events come in through netmonCallback and go straight to the registered
 * callbacks with their code. Both walks run between beginCalls and endCalls, so a listener may
 * deregister callbacks or drop the last reference while the lists are in use. The instance
 * pointer, the count and the lists have no lock and rely on being used from the loop's thread.
 */
#include "libnetmon/NwStateMonitor.h"

#include <new>

#include "libcommon/qx_log.h"
#include "libnetmon/NwStateMonitorImpl.h"

using Impl = NwStateMonitor::CPrivateImpl;

// Between calls the pointer is set exactly while the count is above zero; AcquireInstance and
// ReleaseInstance change the two together.
Impl* Impl::s_instance = nullptr;
int Impl::s_references = 0;

// ---- the facade -----------------------------------------------------------------

NwStateMonitor::NwStateMonitor(int* error) : m_impl(nullptr)
{
    int status = 0;
    // On failure the object still exists with a null m_impl, which is why the methods below test
    // it before use.
    m_impl = CPrivateImpl::AcquireInstance(&status);
    if (!m_impl)
        QX_LOG(QX_LOG_ERROR, "NwStateMonitor::NwStateMonitor", "Failed to construct implementation");
    if (error)
        *error = status;
}

NwStateMonitor::~NwStateMonitor()
{
    // Releasing without a successful acquire would take away another facade's reference.
    // Registrations belong to the shared implementation, so those made through this object stay in
    // place while another facade keeps it alive.
    if (m_impl)
        CPrivateImpl::ReleaseInstance();
}

void NwStateMonitor::AddVPNStateListener(VpnStateListener listener, void* context)
{
    if (!m_impl) {
        QX_LOG(QX_LOG_ERROR, "NwStateMonitor::AddVPNStateListener", "No implementation available.");
        return;
    }
    m_impl->addVpnListener(listener, context);
}

int NwStateMonitor::RegisterCallback(NwStateCallback callback, void* context)
{
    const char* fn = "NwStateMonitor::RegisterCallback";
    QX_LOG(QX_LOG_TRACE, fn, "Registering the callback with Netmon");
    if (!m_impl) {
        QX_LOG(QX_LOG_ERROR, fn, "No implementation available.");
        return -3;
    }
    m_impl->addCallback(callback, context);
    return 0;
}

int NwStateMonitor::DeRegisterCallback(NwStateCallback callback, void* context)
{
    const char* fn = "NwStateMonitor::DeRegisterCallback";
    QX_LOG(QX_LOG_TRACE, fn, "De-Registering callback from NetMon");
    if (!m_impl) {
        QX_LOG(QX_LOG_ERROR, fn, "No implementation available.");
        return -3;
    }
    m_impl->removeCallback(callback, context);
    return 0;
}

int NwStateMonitor::GetVPNState()
{
    if (!m_impl) {
        QX_LOG(QX_LOG_ERROR, "NwStateMonitor::GetVPNState", "No implementation available. Using defaults");
        return NW_VPN_STATE_UNKNOWN;
    }
    return m_impl->vpnState();
}

// ---- the shared implementation --------------------------------------------------

Impl* Impl::AcquireInstance(int* error)
{
    // The status stays 0 when an instance already exists; construction errors reach just the
    // caller whose call tried to build it.
    int status = 0;
    if (!s_instance) {
        auto* made = new (std::nothrow) CPrivateImpl(&status);
        if (!made) {
            status = -9;
        } else if (status != 0) {
            delete made;
        } else {
            // Published after construction has succeeded, so a failed attempt leaves the pointer
            // null and the next call tries again.
            s_instance = made;
        }
    }
    if (error)
        *error = status;
    if (!s_instance)
        return nullptr;
    ++s_references;
    return s_instance;
}

void Impl::ReleaseInstance()
{
    if (s_references == 0) {
        QX_LOG(QX_LOG_ERROR, "NwStateMonitor::CPrivateImpl::ReleaseInstance", "No instance to release");
        return;
    }
    if (--s_references > 0)
        return;
    // The pointer is cleared before the object goes, so a listener that acquires during the
    // remaining calls gets a new instance instead of one about to be deleted.
    CPrivateImpl* gone = s_instance;
    s_instance = nullptr;
    if (gone->m_calling > 0)
        gone->m_released = true;  // ends when its listener calls are over
    else
        delete gone;
}

// The error pointer must not be null. A failure is reported through it rather than thrown, so the
// destructor still runs and has to cope with a null m_reader.
Impl::CPrivateImpl(int* error) : m_netmon(error, netmonCallback, this), m_event(&m_eventStatus)
{
    const char* fn = "NwStateMonitor::CPrivateImpl::CPrivateImpl";
    if (*error != 0 || m_eventStatus != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to construct members");
        if (*error == 0)
            *error = m_eventStatus;
        return;
    }
    bool ok = false;
    m_reader = new (std::nothrow) CInterModuleVPNStateReader(ok, INTER_PROCESS_ROLE_READER);
    if (!m_reader || !ok) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create VPN State reader");
        delete m_reader;
        m_reader = nullptr;
        *error = -1;
        return;
    }
    if (m_reader->Start() != LU_STATUS_SUCCESS) {
        QX_LOG(QX_LOG_ERROR, fn, "Not able to start network state change detector");
        delete m_reader;
        m_reader = nullptr;
        *error = -1;
        return;
    }
    // This first read gives handleChangeCallback a state to compare with when the first change
    // arrives.
    m_reader->GetVPNState(m_state);
    m_reader->RegisterForVpnStateChangeNotification(this);
    *error = m_event.SetCallback(handleChangeCallback, this);
}

Impl::~CPrivateImpl()
{
    if (m_reader) {
        // Deregistering and stopping come before the members are destroyed, since a notification
        // would otherwise signal an m_event that no longer exists.
        m_reader->DeRegisterForVpnStateChangeNotification(this);
        m_reader->Stop();
        delete m_reader;
    }
}

void Impl::OnVPNModuleStateChanged()
{
    QX_LOG(QX_LOG_TRACE, "NwStateMonitor::CPrivateImpl::OnVPNModuleStateChanged",
           "Inter module VPN state change notification");
    // Nothing but the signal crosses threads here; m_state is left to the loop's thread and so
    // needs no lock.
    m_event.Notify();
}

int Impl::mapState(int raw)
{
    switch (raw) {
    case VPN_TUNNEL_STATE_UP:
        return NW_VPN_STATE_CONNECTED;
    case VPN_TUNNEL_STATE_DOWN:
    case VPN_TUNNEL_STATE_CONNECTING:
        return NW_VPN_STATE_DISCONNECTED;
    case 3:
    case 4:
        return raw;
    default:
        return NW_VPN_STATE_UNKNOWN;
    }
}

int Impl::vpnState()
{
    QX_LOG(QX_LOG_TRACE, "NwStateMonitor::GetVPNState", "VPN tunnel state: %d", m_state.tunnelState);
    // Returns the state cached at construction or by the last handled change, without asking the
    // reader again.
    return mapState(m_state.tunnelState);
}

void Impl::addVpnListener(VpnStateListener listener, void* context)
{
    m_vpnListeners.emplace_back(listener, context);
}

void Impl::addCallback(NwStateCallback callback, void* context)
{
    m_callbacks.emplace_back(callback, context);
}

void Impl::removeCallback(NwStateCallback callback, void* context)
{
    for (auto it = m_callbacks.begin(); it != m_callbacks.end(); ++it) {
        // Function and context must both match, and one call removes one entry, so a pair added
        // twice needs two removals. Erasing during a walk would shift the list: with index 1
        // running, erasing entry 0 moves entry 2 to index 1, and the walk would step past it.
        if (it->first != callback || it->second != context)
            continue;
        // While the list is being walked the entry only empties.
        if (m_calling > 0)
            *it = {nullptr, nullptr};
        else
            m_callbacks.erase(it);
        return;
    }
}

bool Impl::endCalls()
{
    // Walks can nest when a listener triggers another one, so cleanup waits until the outermost
    // has ended.
    if (--m_calling > 0)
        return false;
    std::erase_if(m_callbacks, [](const auto& e) { return e.first == nullptr; });
    if (!m_released)
        return false;
    // True means the object is gone; callers make endCalls their last use of it.
    delete this;
    return true;
}

void Impl::handleChangeCallback(void* argument, int, loop_event*)
{
    const char* fn = "NwStateMonitor::CPrivateImpl::handleChangeCallback";
    QX_LOG(QX_LOG_TRACE, fn, "VPN state change notification for main thread");
    auto* self = static_cast<CPrivateImpl*>(argument);
    if (!self) {
        QX_LOG(QX_LOG_ERROR, fn, "No object in event loop callback");
        return;
    }
    // Cleared before the state is read, so a signal that arrives during or after the read is not
    // wiped out.
    self->m_event.Reset();
    if (!self->m_reader) {
        QX_LOG(QX_LOG_ERROR, fn, "Got callback from unknown sender");
        return;
    }
    // Comparing connected with not connected hides other steps: down to connecting calls nobody,
    // while up to 3 does call the listeners.
    const bool before = mapState(self->m_state.tunnelState) == NW_VPN_STATE_CONNECTED;
    self->m_reader->GetVPNState(self->m_state);
    const bool after = mapState(self->m_state.tunnelState) == NW_VPN_STATE_CONNECTED;
    if (before == after) {
        QX_LOG(QX_LOG_DEBUG, fn, "VPN connection state unchanged: %s", after ? "connected" : "disconnected");
        return;
    }
    self->beginCalls();
    // Listeners added during the walk are called too (by index, not iterator).
    for (size_t i = 0; i < self->m_vpnListeners.size(); ++i) {
        // Copied because a listener that adds another may reallocate the vector and leave a
        // reference dangling.
        const auto entry = self->m_vpnListeners[i];
        if (entry.first)
            entry.first(entry.second);
    }
    self->endCalls();
}

void Impl::netmonCallback(void* owner, int code)
{
    auto* self = static_cast<CPrivateImpl*>(owner);
    if (!self) {
        QX_LOG(QX_LOG_ERROR, "NwStateMonitor::CPrivateImpl::netmonCallback", "No object in network monitor callback");
        return;
    }
    self->beginCalls();
    for (size_t i = 0; i < self->m_callbacks.size(); ++i) {
        // An entry emptied by removeCallback during this walk is skipped here and erased in
        // endCalls.
        const auto entry = self->m_callbacks[i];
        if (entry.first)
            entry.first(entry.second, code);
    }
    self->endCalls();
}
