#include <kestrovia/daemon/daemon_main.h>

int main(int argc, char* argv[])
{
    return kestrovia::daemon_main(argc, argv);
}
