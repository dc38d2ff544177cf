/* How long libgomp's workers spin after a parallel region: CPU seconds of
 * the process per empty 8-thread region, with the calling thread asleep
 * for a gap after each. Past the spin the workers block, so the CPU per
 * region stops growing with the gap; (CPU per region) / 7 is the spin.
 *
 *   cc -O2 -fopenmp bench/omp_spin.c -o /tmp/omp_spin && /tmp/omp_spin
 */
#include <omp.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static double cpu_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

int main(void) {
    const int gaps_us[] = {100, 1000, 5000, 20000, 50000};
    volatile int sink = 0;
#pragma omp parallel num_threads(8)
    sink += 1;
    for (int g = 0; g < 5; ++g) {
        const int regions = 50;
        const double c0 = cpu_seconds(), w0 = omp_get_wtime();
        for (int k = 0; k < regions; ++k) {
#pragma omp parallel num_threads(8)
            sink += 1;
            usleep(gaps_us[g]);
        }
        const double cpu = (cpu_seconds() - c0) / regions;
        printf("gap %6.1f ms: wall %.2f s, CPU per region %6.2f ms, per worker %5.2f ms\n",
               gaps_us[g] / 1000.0, omp_get_wtime() - w0, 1e3 * cpu, 1e3 * cpu / 7);
    }
    return sink < 0;
}
