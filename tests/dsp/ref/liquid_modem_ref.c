/* Reference outputs of liquid-dsp's analogue modems, for the modem tests.
 *
 * usage: liquid_modem_ref freqdem <k>                        complex64 in, float32 out
 *        liquid_modem_ref ampmod <index> <type> <suppressed>  float32 in, complex64 out
 *        liquid_modem_ref ampdemod <index> <type> <suppressed> complex64 in, float32 out
 * Raw little-endian samples on standard input and output; type 0 DSB, 1 USB,
 * 2 LSB. One object per run, fed every sample in order. */
#include <complex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <liquid/liquid.h>

static int usage(void) {
    fprintf(stderr, "usage: liquid_modem_ref freqdem <k> | ampmod|ampdemod <index> <type> <suppressed>\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    if (!strcmp(argv[1], "freqdem")) {
        freqdem q = freqdem_create((float)atof(argv[2]));
        if (!q) return 1;
        float v[2];
        while (fread(v, sizeof v, 1, stdin) == 1) {
            float y = 0;
            freqdem_demodulate(q, v[0] + v[1] * _Complex_I, &y);
            fwrite(&y, sizeof y, 1, stdout);
        }
        freqdem_destroy(q);
        return 0;
    }
    if (argc < 5) return usage();
    ampmodem q = ampmodem_create((float)atof(argv[2]), (liquid_ampmodem_type)atoi(argv[3]), atoi(argv[4]));
    if (!q) return 1;
    if (!strcmp(argv[1], "ampmod")) {
        float x;
        while (fread(&x, sizeof x, 1, stdin) == 1) {
            float complex y;
            ampmodem_modulate(q, x, &y);
            float v[2] = {crealf(y), cimagf(y)};
            fwrite(v, sizeof v, 1, stdout);
        }
    } else if (!strcmp(argv[1], "ampdemod")) {
        float v[2];
        while (fread(v, sizeof v, 1, stdin) == 1) {
            float y = 0;
            ampmodem_demodulate(q, v[0] + v[1] * _Complex_I, &y);
            fwrite(&y, sizeof y, 1, stdout);
        }
    } else {
        ampmodem_destroy(q);
        return usage();
    }
    ampmodem_destroy(q);
    return 0;
}
