// Image benchmark tool (scripts/bench-iso): builds the image of a folder
// into a file with the options the script names and reports failures.
//
//   bench_iso FOLDER IMAGE [plain|rrjoliet]
#include <cstdio>
#include <cstring>

#include "devices/isoimage/ImageFile.h"
#include "devices/isoimage/IsoImageBuilder.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_iso FOLDER IMAGE [plain|rrjoliet]\n");
        return 2;
    }
    bool layers = argc > 3 && strcmp(argv[3], "rrjoliet") == 0;
    CIsoImageOptions options("BENCH", "PELLARIN", layers, layers);
    KStringArray errors;
    CFileOutputImageStorage sink;
    int ok = sink.Open(argv[2], 0, 1, 0, &errors) &&
             BuildIsoImage(&sink, argv[1], &options, nullptr, nullptr, &errors);
    ok = sink.Close(&errors) && ok;
    for (int i = 0; i < errors.GetCount(); i++)
        fprintf(stderr, "%s\n", errors[i].GetText());
    return ok ? 0 : 1;
}
