// The HTTP connection of the discovery probes and of every exchange with the
// policy server, and the process-wide state that all connections share.
//
// Two process-local mutexes guard that shared state: the discovery mutex
// (the map of URLs probed in this discovery round and the legacy head-end
// list) and the certificate mutex (the pinned-certificate maps). No code holds
// both at once. Each function returns the mutex layer's result, 0 on success.
#pragma once

// Creates the mutex; 0 also when it exists already. A failure logs
// "CreateDiscoveryMutex" (resp. "OpenCertMutex") with the system's text.
int discovery_mutex_open();
int cert_mutex_open();

// Waits without limit; a mutex whose holder ended counts as taken. A failure
// logs "LockDiscoveryMutex Failed." (resp. "LockCertMutex").
int discovery_mutex_lock();
int cert_mutex_lock();

// A failure logs "ReleaseDiscoveryMutex" (resp. "ReleaseCertMutex").
int discovery_mutex_release();
int cert_mutex_release();

// Closes the mutex; a failure (such as another thread holding it) logs
// "ClosingDiscoveryMutex" (resp. "CloseCertMutex").
int discovery_mutex_close();
int cert_mutex_close();
