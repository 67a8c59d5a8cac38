// A process whose soundness the tests judge. It prints its pid once it is set
// up, then waits for the end of its input.
//   private   makes itself non-dumpable first, as the product's processes do
//   anonexec  maps anonymous executable memory
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "private") == 0)
            prctl(PR_SET_DUMPABLE, 0);
        else if (std::strcmp(argv[i], "anonexec") == 0 &&
                 mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
            return 2;
    }
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
