/*
 * Decides which hashing kernel a search uses, from what the build contains, what the CPU reports
 * and one environment variable. A kernel is handed out when both the CPU check and the build
 * lookup allow it; the list, the best choice and the override all go through that gate.
 */
#include <cstdlib>

#include "data/pow_kernel.h"
#include "data/pow_kernel_lanes.h"

namespace quorl::data::pow {

namespace {

bool cpu_runs(KernelKind kind) {
    switch (kind) {
        case KernelKind::Portable:
            return true;
#if defined(__x86_64__)
        // These also check that the OS saves the wide registers.
        case KernelKind::Avx2:
            return __builtin_cpu_supports("avx2");
        case KernelKind::Avx512:
            return __builtin_cpu_supports("avx512f");
#else
        case KernelKind::Avx2:
        case KernelKind::Avx512:
            return false;
#endif
    }
    return false;
}

const Kernel* built_kernel(KernelKind kind) {
    switch (kind) {
        case KernelKind::Portable:
            return &kPortableKernel;
#if defined(__x86_64__)
        case KernelKind::Avx2:
            return &kAvx2Kernel;
        case KernelKind::Avx512:
            return &kAvx512Kernel;
#else
        case KernelKind::Avx2:
        case KernelKind::Avx512:
            return nullptr;
#endif
    }
    return nullptr;
}

}  // namespace

const Kernel* kernel(KernelKind kind) { return cpu_runs(kind) ? built_kernel(kind) : nullptr; }

std::vector<const Kernel*> supported_kernels() {
    std::vector<const Kernel*> kernels;
    // Listed from narrowest to widest, because best_kernel takes the last entry that passes.
    for (KernelKind kind : {KernelKind::Portable, KernelKind::Avx2, KernelKind::Avx512}) {
        if (const Kernel* k = kernel(kind)) kernels.push_back(k);
    }
    return kernels;
}

const Kernel& best_kernel() {
    // The list holds at least the portable kernel, so back() is valid; the reference is to the
    // kernel object, not into the temporary vector.
    static const Kernel& best = *supported_kernels().back();
    return best;
}

std::optional<KernelKind> parse_kernel_kind(std::string_view text) {
    if (text == "portable") return KernelKind::Portable;
    if (text == "avx2") return KernelKind::Avx2;
    if (text == "avx512") return KernelKind::Avx512;
    return std::nullopt;
}

const Kernel& selected_kernel() {
    if (const char* forced = std::getenv("QUORL_POW_KERNEL")) {
        // An unknown name or a kernel this CPU cannot run is ignored without an error.
        if (auto kind = parse_kernel_kind(forced)) {
            if (const Kernel* k = kernel(*kind)) return *k;
        }
    }
    return best_kernel();
}

}  // namespace quorl::data::pow
