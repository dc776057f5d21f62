#include "annotation.hpp"

#include "coeff_attrs.hpp"

#include <new>
#include <string>
#include <vector>

namespace calattr {

namespace {

std::string short_source(const char* dataset, std::int64_t needed, std::int32_t count)
{
    return std::string("dataset \"") + dataset + "\": \"VIR_Cal_Coeff\" holds " +
           std::to_string(count) + " values, " + std::to_string(needed) +
           " needed; not annotated";
}

// The changes reach the granule when it is closed, all together or not at all.
bool annotate_granule(const char* path, bool (*annotate)(hid_t, const char*))
{
    GranuleCommit commit;  // before the file: it outlives the handle
    FileHandle file = open_granule(path, commit);
    if (!file) return false;
    const bool complete = annotate(file.get(), path);
    return close_granule(file, commit, path) && complete;
}

}  // namespace

bool annotate_250m_file(hid_t file, const char* path)
{
    std::optional<CoeffSource> source = read_coeff_source(file, path);
    if (!source) return false;
    bool complete = true;
    for (std::int32_t r = 0; r < 4; ++r) {
        const char* dataset = granule_250m_datasets[r];
        if (source->count < 3 * r + 3) {
            report(path, short_source(dataset, 3 * r + 3, source->count));
            complete = false;
            continue;
        }
        const CoeffValue* triplet = &source->values[3 * r];
        complete &= write_coeff_attrs(file, path, *source, dataset, 1, triplet, triplet + 1,
                                      triplet + 2);
    }
    release_coeff_source(*source);
    return complete;
}

bool annotate_1000m_file(hid_t file, const char* path)
{
    std::optional<CoeffSource> source = read_coeff_source(file, path);
    if (!source) return false;
    // De-interleave the triplets into the k0, k1 and k2 lists; a trailing part of a triplet is
    // dropped.
    const std::int32_t m = source->count / 3;
    std::vector<CoeffValue> lists[3];
    try {
        for (auto& list : lists) list.resize(static_cast<size_t>(m));
    } catch (const std::bad_alloc&) {
        report(path, "not enough memory to split \"VIR_Cal_Coeff\"; granule left unchanged");
        release_coeff_source(*source);
        return false;
    }
    for (std::int32_t t = 0; t < m; ++t)
        for (int k = 0; k < 3; ++k) lists[k][t] = source->values[3 * t + k];

    bool complete = true;
    for (std::int32_t r = 0; r < 2; ++r) {
        const char* dataset = granule_1000m_datasets[r];
        const std::int32_t first = 4 * r;
        const std::int32_t bands = granule_1000m_bands[r];
        if (m < first + bands) {
            report(path, short_source(dataset, 3 * (first + bands), source->count));
            complete = false;
            continue;
        }
        complete &= write_coeff_attrs(file, path, *source, dataset, bands, lists[0].data() + first,
                                      lists[1].data() + first, lists[2].data() + first);
    }
    release_coeff_source(*source);
    return complete;
}

bool annotate_250m_granule(const char* path) { return annotate_granule(path, annotate_250m_file); }

bool annotate_1000m_granule(const char* path) { return annotate_granule(path, annotate_1000m_file); }

}  // namespace calattr
