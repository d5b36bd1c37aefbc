// Entry of the console program. The command-line dispatcher is linked in as
// the console library grows; until then the program only prints its banner.
#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    printf("\nPellarin: Version 1.00.01\n");
    return 0;
}
