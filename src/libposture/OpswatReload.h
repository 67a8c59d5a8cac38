// Raised before an evaluation that must see fresh security-product data; the
// security-product facade re-reads its product and application caches and
// clears them. Both live on the posture process's loop thread.
#pragma once

inline bool g_reloadOpswatProducts = false;
inline bool g_reloadOpswatApplications = false;
