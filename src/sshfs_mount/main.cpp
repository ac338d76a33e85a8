#include <kestrovia/version.h>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0))
    {
        std::printf("sftp_mountd %s\n", kestrovia::version_string);
        return 0;
    }
    std::fprintf(stderr, "sftp_mountd: nothing to do yet\n");
    return 1;
}
