// Prints what GetKovaDiscoveryAttr reads from this process's parent:
// "<result>|<host>|<port>|<session id>".
#include <cstdio>
#include <string>

#include "libtavcommon/AgentUtils.h"

int main() {
    std::string host, session, port;
    int rc = GetKovaDiscoveryAttr(host, session, port);
    std::printf("%d|%s|%s|%s\n", rc, host.c_str(), port.c_str(), session.c_str());
    return 0;
}
