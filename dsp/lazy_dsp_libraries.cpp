// libliquid and libfftw3f, opened when a DSP block first needs them (see
// base/lazy_library.h). liquid-dsp plans FFTW itself, past the FFT guard, so
// FFTW's planner is made thread-safe before either library hands out its
// first function; a plan can then never come first.
#include <complex>  // before liquid.h, so its complex type is std::complex
#include <liquid/liquid.h>

#include "base/lazy_library.h"
#include "dsp/fftwmt.h"

namespace {

// A library whose functions may plan FFTs.
class PlanningLibrary {
public:
    // Being constexpr, the constructor lets the objects below be initialised from their string
    // literals at compile time, ahead of any run-time initialisation. A static object elsewhere
    // whose constructor already calls a liquid-dsp function therefore finds g_liquid ready,
    // whatever the order in which source files are initialised. Constant evaluation cannot open a
    // library either, so defining these objects loads nothing.
    constexpr PlanningLibrary(const char* soname, const char* package) : library_(soname, package) {}

    // Can be called just like the same method of LazyLibrary, so TAVEX_LAZY_FUNCTION accepts
    // either kind of object: g_liquid and g_fftw are of this class, g_fftw_threads is a plain
    // LazyLibrary. The first use of gmskmod_create in GmskModem::configure(), for example, has its
    // name looked up here.
    void* symbol(const char* name) {
        // Must stay ahead of the lookup. The caller may use the returned function at once, perhaps
        // to create a filter or modem that plans an FFT, and FFTW's planner is by default not safe
        // to enter from two threads. The call is repeated for each name looked up through either
        // planning library, so it has to tolerate being made again, also from several threads.
        FFTWMT::makePlannerThreadSafe();
        // Name and result pass through unchanged, so a failed lookup looks to the caller just as
        // LazyLibrary reports it.
        return library_.symbol(name);
    }

private:
    // Private and without an accessor: symbol() is the single way to a function of this library,
    // so none can be handed out before the planner call. A new method that returned a function or
    // the library itself would have to make that call too.
    LazyLibrary library_;
};

// The first string is the soname, whose trailing number marks the binary interface, so a library
// with an incompatible interface is not picked up under this name. The second is the Debian-style
// package that installs it. liquid-dsp needs the planner guard although this program never passes
// it a plan: it creates its own through FFTW.
PlanningLibrary g_liquid("libliquid.so.1", "libliquid1");
// The guard applies here for the program's own calls, among them fftwf_plan_dft_1d and
// fftwf_destroy_plan, which FFTW does not make thread-safe by default. It also covers functions
// that do not plan, such as fftwf_malloc, because symbol() makes no distinction by name;
// FFTCache::prepare() may well be the first to come through here.
PlanningLibrary g_fftw("libfftw3f.so.3", "libfftw3-single3");
// A plain LazyLibrary on purpose of order: it supplies fftwf_make_planner_thread_safe, the
// function that makes the planner safe, and its lookup must not itself ask for a safe planner
// first. Through PlanningLibrary that request could end up waiting for itself. The package is the
// same as for g_fftw, since it ships both the base library and its threads companion.
LazyLibrary g_fftw_threads("libfftw3f_threads.so.3", "libfftw3-single3");

}  // namespace

// Each entry names the library object, the return type, the function, its parameters and the
// arguments to pass on. Types and order have to agree with the library's header, and the argument
// list has to repeat the parameters in order: two unsigned int swapped, as in
// firdecim_crcf_create_kaiser, would still compile. The entries for g_liquid and g_fftw get the
// planner guard through symbol(); the last one, on g_fftw_threads, does not. A function that may
// plan therefore belongs on one of the first two objects.
TAVEX_LAZY_FUNCTION(g_liquid, agc_crcf, agc_crcf_create, (void), ())
TAVEX_LAZY_FUNCTION(g_liquid, int, agc_crcf_destroy, (agc_crcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, agc_crcf_execute, (agc_crcf a, liquid_float_complex b, liquid_float_complex* c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, agc_crcf_execute_block,
                    (agc_crcf a, liquid_float_complex* b, unsigned int c, liquid_float_complex* d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_liquid, int, agc_crcf_set_bandwidth, (agc_crcf a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, ampmodem, ampmodem_create, (float a, liquid_ampmodem_type b, int c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, ampmodem_demodulate, (ampmodem a, liquid_float_complex b, float* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, ampmodem_destroy, (ampmodem a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, ampmodem_modulate, (ampmodem a, float b, liquid_float_complex* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, unsigned int, estimate_req_filter_len, (float a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, firdecim_crcf, firdecim_crcf_create, (unsigned int a, float* b, unsigned int c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, firdecim_crcf, firdecim_crcf_create_kaiser, (unsigned int a, unsigned int b, float c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, firdecim_crcf_destroy, (firdecim_crcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, firdecim_crcf_execute_block,
                    (firdecim_crcf a, liquid_float_complex* b, unsigned int c, liquid_float_complex* d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_liquid, int, firdecim_crcf_set_scale, (firdecim_crcf a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, firfilt_crcf, firfilt_crcf_create_kaiser, (unsigned int a, float b, float c, float d),
                    (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_liquid, int, firfilt_crcf_destroy, (firfilt_crcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, firfilt_crcf_execute, (firfilt_crcf a, liquid_float_complex* b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, int, firfilt_crcf_execute_block,
                    (firfilt_crcf a, liquid_float_complex* b, unsigned int c, liquid_float_complex* d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_liquid, unsigned int, firfilt_crcf_get_length, (firfilt_crcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, firfilt_crcf_push, (firfilt_crcf a, liquid_float_complex b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, int, firfilt_crcf_set_scale, (firfilt_crcf a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, firfilt_rrrf, firfilt_rrrf_create, (float* a, unsigned int b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, int, firfilt_rrrf_destroy, (firfilt_rrrf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, firfilt_rrrf_execute, (firfilt_rrrf a, float* b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, int, firfilt_rrrf_push, (firfilt_rrrf a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, firinterp_crcf, firinterp_crcf_create, (unsigned int a, float* b, unsigned int c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, firinterp_crcf, firinterp_crcf_create_kaiser, (unsigned int a, unsigned int b, float c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, firinterp_crcf_destroy, (firinterp_crcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, firinterp_crcf_execute_block,
                    (firinterp_crcf a, liquid_float_complex* b, unsigned int c, liquid_float_complex* d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_liquid, int, firinterp_crcf_set_scale, (firinterp_crcf a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, firinterp_rrrf, firinterp_rrrf_create, (unsigned int a, float* b, unsigned int c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, firinterp_rrrf, firinterp_rrrf_create_prototype,
                    (int a, unsigned int b, unsigned int c, float d, float e), (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_liquid, int, firinterp_rrrf_destroy, (firinterp_rrrf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, firinterp_rrrf_execute, (firinterp_rrrf a, float b, float* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, firinterp_rrrf_set_scale, (firinterp_rrrf a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, freqdem, freqdem_create, (float a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, freqdem_demodulate, (freqdem a, liquid_float_complex b, float* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, freqdem_demodulate_block,
                    (freqdem a, liquid_float_complex* b, unsigned int c, float* d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_liquid, int, freqdem_destroy, (freqdem a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, fskdem, fskdem_create, (unsigned int a, unsigned int b, float c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, unsigned int, fskdem_demodulate, (fskdem a, liquid_float_complex* b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, int, fskdem_destroy, (fskdem a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, fskmod, fskmod_create, (unsigned int a, unsigned int b, float c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, fskmod_destroy, (fskmod a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, fskmod_modulate, (fskmod a, unsigned int b, liquid_float_complex* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, gmskdem, gmskdem_create, (unsigned int a, unsigned int b, float c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, gmskdem_demodulate, (gmskdem a, liquid_float_complex* b, unsigned int* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, gmskdem_destroy, (gmskdem a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, gmskmod, gmskmod_create, (unsigned int a, unsigned int b, float c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, gmskmod_destroy, (gmskmod a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, gmskmod_modulate, (gmskmod a, unsigned int b, liquid_float_complex* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, liquid_firdes_gmskrx, (unsigned int a, unsigned int b, float c, float d, float* e),
                    (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_liquid, int, liquid_firdes_gmsktx, (unsigned int a, unsigned int b, float c, float d, float* e),
                    (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_liquid, int, liquid_firdes_kaiser, (unsigned int a, float b, float c, float d, float* e),
                    (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_liquid, int, liquid_firdes_rrcos, (unsigned int a, unsigned int b, float c, float d, float* e),
                    (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_liquid, int, liquid_pack_soft_bits, (unsigned char* a, unsigned int b, unsigned int* c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, modemcf, modemcf_create, (modulation_scheme a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, modemcf_demodulate, (modemcf a, liquid_float_complex b, unsigned int* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, modemcf_demodulate_soft,
                    (modemcf a, liquid_float_complex b, unsigned int* c, unsigned char* d), (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_liquid, int, modemcf_destroy, (modemcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, unsigned int, modemcf_get_bps, (modemcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, modemcf_modulate, (modemcf a, unsigned int b, liquid_float_complex* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, msresamp_crcf, msresamp_crcf_create, (float a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, int, msresamp_crcf_destroy, (msresamp_crcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, msresamp_crcf_execute,
                    (msresamp_crcf a, liquid_float_complex* b, unsigned int c, liquid_float_complex* d,
                     unsigned int* e),
                    (a, b, c, d, e))
TAVEX_LAZY_FUNCTION(g_liquid, float, msresamp_crcf_get_delay, (msresamp_crcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, nco_crcf, nco_crcf_create, (liquid_ncotype a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, nco_crcf_destroy, (nco_crcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, float, nco_crcf_get_frequency, (nco_crcf a), (a))
TAVEX_LAZY_FUNCTION(g_liquid, int, nco_crcf_mix_down, (nco_crcf a, liquid_float_complex b, liquid_float_complex* c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_liquid, int, nco_crcf_pll_set_bandwidth, (nco_crcf a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, int, nco_crcf_pll_step, (nco_crcf a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, int, nco_crcf_set_frequency, (nco_crcf a, float b), (a, b))
TAVEX_LAZY_FUNCTION(g_liquid, int, nco_crcf_step, (nco_crcf a), (a))

TAVEX_LAZY_FUNCTION(g_fftw, int, fftwf_alignment_of, (float* a), (a))
TAVEX_LAZY_FUNCTION(g_fftw, fftwf_complex*, fftwf_alloc_complex, (size_t a), (a))
TAVEX_LAZY_FUNCTION(g_fftw, float*, fftwf_alloc_real, (size_t a), (a))
TAVEX_LAZY_FUNCTION(g_fftw, void, fftwf_destroy_plan, (fftwf_plan a), (a))
TAVEX_LAZY_FUNCTION(g_fftw, void, fftwf_execute, (const fftwf_plan a), (a))
TAVEX_LAZY_FUNCTION(g_fftw, void, fftwf_execute_dft, (const fftwf_plan a, fftwf_complex* b, fftwf_complex* c),
                    (a, b, c))
TAVEX_LAZY_FUNCTION(g_fftw, void, fftwf_free, (void* a), (a))
TAVEX_LAZY_FUNCTION(g_fftw, void*, fftwf_malloc, (size_t a), (a))
TAVEX_LAZY_FUNCTION(g_fftw, fftwf_plan, fftwf_plan_dft_1d,
                    (int a, fftwf_complex* b, fftwf_complex* c, int d, unsigned e), (a, b, c, d, e))

TAVEX_LAZY_FUNCTION(g_fftw_threads, void, fftwf_make_planner_thread_safe, (void), ())
