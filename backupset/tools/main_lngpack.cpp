// lngpack <plain text file> <packed file>: packs a language file (or an
// "oem.ini") into the form the program reads.
#include <cstdio>

#include "backupset/PackedTextFile.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: lngpack <plain text file> <packed file>\n");
        return 2;
    }
    if (!PackTextFile(argv[1], argv[2])) {
        fprintf(stderr, "lngpack: cannot pack %s into %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
