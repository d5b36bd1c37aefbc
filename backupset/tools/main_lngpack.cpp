// lngpack <plain text file> <packed file>: packs a language file (or an
// "oem.ini") into the form the program reads.
#include <cstdio>
#include <sys/stat.h>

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
    // The packed file is installed beside the program for every user (and
    // every user's cron job) to read; it holds no secret.
    if (chmod(argv[2], 0644) != 0) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
