#include "coeff_attrs.hpp"

#include "report.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace calattr {

namespace {

constexpr char source_name[] = "VIR_Cal_Coeff";
constexpr char coeff_attr_names[3][3] = {"k0", "k1", "k2"};

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

bool overlap(size_t a_pos, size_t a_size, size_t b_pos, size_t b_size)
{
    return a_pos < b_pos + b_size && b_pos < a_pos + a_size;
}

// None when `stored` is an integer or floating-point type whose bits all lie inside its size,
// as the library itself requires of any type it builds; otherwise why not. A crafted file can
// hold any layout, and the library's conversions trust it: a field outside the element makes
// them read and write outside their buffers. The tool never converts, but it refuses such a
// type all the same before anything could, rather than copy it onto datasets.
TypeFault unusable_type(hid_t stored)
{
    TypeFault fault;
    const H5T_class_t cls = H5Tget_class(stored);
    if (cls != H5T_INTEGER && cls != H5T_FLOAT) {
        fault.what = TypeFault::What::not_numbers;
        fault.type_class = cls;
        return fault;
    }
    const size_t size = H5Tget_size(stored);
    const int offset = H5Tget_offset(stored);
    const size_t precision = H5Tget_precision(stored);
    const H5T_order_t order = H5Tget_order(stored);
    if (size == 0 || offset < 0 || precision == 0 ||
        (order != H5T_ORDER_LE && order != H5T_ORDER_BE && order != H5T_ORDER_VAX)) {
        fault.what = TypeFault::What::unreadable;
        return fault;
    }
    fault.size = size;
    fault.offset = static_cast<size_t>(offset);
    fault.precision = precision;
    if (fault.offset + precision > 8 * size) {
        fault.what = TypeFault::What::malformed;
        return fault;
    }
    if (cls == H5T_INTEGER) return TypeFault();

    size_t spos, epos, esize, mpos, msize;
    if (H5Tget_fields(stored, &spos, &epos, &esize, &mpos, &msize) < 0) {
        fault.what = TypeFault::What::float_unreadable;
        return fault;
    }
    const bool inside = spos < precision && esize > 0 && epos + esize <= precision && msize > 0 &&
                        mpos + msize <= precision;
    if (!inside || overlap(spos, 1, epos, esize) || overlap(spos, 1, mpos, msize) ||
        overlap(epos, esize, mpos, msize)) {
        fault.what = TypeFault::What::float_malformed;
        fault.sign = spos;
        fault.exponent = epos;
        fault.exponent_bits = esize;
        fault.mantissa = mpos;
        fault.mantissa_bits = msize;
        return fault;
    }
    return TypeFault();
}

// What the library says of the object `location` names, or with a name, of the object that
// `name` leads to from it.
#if H5_VERSION_GE(1, 12, 0)
using ObjectInfo = H5O_info2_t;
herr_t object_info(hid_t location, const char* name, ObjectInfo& info, hid_t lapl)
{
    return name ? H5Oget_info_by_name3(location, name, &info, H5O_INFO_BASIC, lapl)
                : H5Oget_info3(location, &info, H5O_INFO_BASIC);
}
#else
using ObjectInfo = H5O_info_t;
herr_t object_info(hid_t location, const char* name, ObjectInfo& info, hid_t lapl)
{
    return name ? H5Oget_info_by_name2(location, name, &info, H5O_INFO_BASIC, lapl)
                : H5Oget_info2(location, &info, H5O_INFO_BASIC);
}
#endif

// Where that object is, when it is a dataset.
std::optional<DatasetPlace> dataset_place(hid_t location, const char* name, hid_t lapl)
{
    ObjectInfo info;
    bool dataset = false;
    H5E_BEGIN_TRY
    {
        dataset = object_info(location, name, info, lapl) >= 0 && info.type == H5O_TYPE_DATASET;
    }
    H5E_END_TRY;
    if (!dataset) return std::nullopt;
    DatasetPlace place;
    place.fileno = info.fileno;
#if H5_VERSION_GE(1, 12, 0)
    place.token = info.token;
#else
    place.address = info.addr;
#endif
    return place;
}

// How an attribute left from an earlier run differs from the one the tool would write: the
// stored type, a rank-1 dataspace of n elements with no other maximum, and the same bytes.
// Other values outweigh the rest: a datatype or shape is worth naming only when the numbers
// are the source's.
enum class Difference { none, values, datatype, shape, datatype_and_shape };

// Whether `attr`, of the plain numeric type `type`, holds the numbers `expected` in another
// datatype: each side converted by the library into the other's type equals the other, so
// that neither holds a rounded copy of the other. A conversion that fails only means they
// cannot be the same; its report would be noise.
bool same_numbers(hid_t attr, hid_t type, const CoeffSource& source, std::int32_t n,
                  const unsigned char* expected)
{
    const size_t size = H5Tget_size(type);
    const size_t widest = std::max(size, source.element_size);
    const DatatypeHandle memory(H5Tcopy(type));
    if (!memory || size == 0) return false;
    std::vector<unsigned char> as_source(n * widest), as_stored(n * size), converted(n * widest);
    bool same = false;
    H5E_BEGIN_TRY
    {
        same = H5Aread(attr, source.memory_type.get(), as_source.data()) >= 0 &&
               std::memcmp(as_source.data(), expected, n * source.element_size) == 0 &&
               H5Aread(attr, memory.get(), as_stored.data()) >= 0;
        if (same) {
            std::memcpy(converted.data(), expected, n * source.element_size);
            same = H5Tconvert(source.memory_type.get(), memory.get(), static_cast<size_t>(n),
                              converted.data(), nullptr, H5P_DEFAULT) >= 0 &&
                   std::memcmp(converted.data(), as_stored.data(), n * size) == 0;
        }
    }
    H5E_END_TRY;
    return same;
}

Difference compare_coeff_attr(hid_t attr, const CoeffSource& source, std::int32_t n,
                              const unsigned char* expected)
{
    const DatatypeHandle type(H5Aget_type(attr));
    const DataspaceHandle space(H5Aget_space(attr));
    if (!type || !space) return Difference::values;
    const bool other_type = H5Tequal(type.get(), source.stored_type.get()) <= 0;
    hsize_t dims = 0, maxdims = 0;
    const bool other_shape = H5Sget_simple_extent_type(space.get()) != H5S_SIMPLE ||
                             H5Sget_simple_extent_ndims(space.get()) != 1 ||
                             H5Sget_simple_extent_dims(space.get(), &dims, &maxdims) != 1 ||
                             dims != static_cast<hsize_t>(n) || maxdims != dims;
    bool other_values;
    if (H5Sget_simple_extent_npoints(space.get()) != n) {
        other_values = true;
    } else if (!other_type) {
        // Equal types: the read is a plain copy of the stored bytes.
        std::vector<unsigned char> stored(static_cast<size_t>(n) * source.element_size);
        other_values = H5Aread(attr, source.memory_type.get(), stored.data()) < 0 ||
                       std::memcmp(stored.data(), expected, stored.size()) != 0;
    } else {
        // The library's conversions trust a datatype's layout: only a sound one is converted.
        other_values = static_cast<bool>(unusable_type(type.get())) || !same_numbers(attr, type.get(), source, n, expected);
    }
    if (other_values) return Difference::values;
    if (other_type && other_shape) return Difference::datatype_and_shape;
    if (other_type) return Difference::datatype;
    if (other_shape) return Difference::shape;
    return Difference::none;
}

// The line about an attribute that is not the one the tool would write, by how it differs.
Line line_of(Difference difference)
{
    switch (difference) {
    case Difference::datatype: return Line::attribute_other_datatype;
    case Difference::shape: return Line::attribute_other_shape;
    case Difference::datatype_and_shape: return Line::attribute_other_datatype_and_shape;
    case Difference::none:
    case Difference::values: break;
    }
    return Line::attribute_differs;
}

// What a dataset holds under one coefficient's name, against what the tool would write:
// `unknown` when the library could not look the name up.
enum class Found { same, missing, differs, unknown };

// Looks coefficient `name` up on `dataset`; `difference` says how one that differs does.
Found find_coeff_attr(hid_t dataset, const char* name, const CoeffSource& source, std::int32_t n,
                      const unsigned char* expected, Difference& difference)
{
    const htri_t exists = H5Aexists(dataset, name);
    if (exists < 0) return Found::unknown;
    if (exists == 0) return Found::missing;
    AttributeHandle old(H5Aopen(dataset, name, H5P_DEFAULT));
    difference = old ? compare_coeff_attr(old.get(), source, n, expected) : Difference::values;
    return difference == Difference::none ? Found::same : Found::differs;
}

// What is done about one coefficient.
enum class Action {
    none,            // it is there as a run writes it
    write,           // created and written
    replace,         // removed, then created and written as a first run writes it
    report_kept,     // left as it is, and reported
    report_unknown,  // left as it is, and reported as not looked up
    note_missing,    // named in the finding of what a run adds
};

// The action for each state found (rows, in the order of Found) under each policy (columns,
// in the order of CoeffPolicy).
constexpr Action actions[4][3] = {
    //             keep                    replace                 dry_run
    /* same    */ {Action::none,           Action::none,           Action::none},
    /* missing */ {Action::write,          Action::write,          Action::note_missing},
    /* differs */ {Action::report_kept,    Action::replace,        Action::report_kept},
    /* unknown */ {Action::report_unknown, Action::report_unknown, Action::report_unknown},
};

Action action_for(Found found, CoeffPolicy policy)
{
    return actions[static_cast<int>(found)][static_cast<int>(policy)];
}

// The dataset whose coefficients are written, and how its lines name it.
struct Target {
    hid_t dataset;
    hid_t space;            // the attributes' dataspace
    const char* path;       // the granule
    const Reporter& lines;  // where its lines go
    const char* name;       // the dataset's, for its lines
};

// Creates attribute `name` on the target and writes `values` into it. `replacing`: an old one
// was removed to make room for it.
void create_coeff_attr(const Target& target, const CoeffSource& source, const char* name,
                       const unsigned char* values, bool replacing, CoeffWrite& done)
{
    const auto& [dataset, space, path, lines, dataset_name] = target;
    // A replacement that removed the old attribute and then failed must not reach the
    // granule: it would lose the coefficient rather than keep the old one or get the new.
    const auto failed = [&done, replacing] {
        done.complete = false;
        done.broken |= replacing;
    };
    AttributeHandle attr(H5Acreate2(dataset, name, source.stored_type.get(), space, H5P_DEFAULT, H5P_DEFAULT));
    if (!attr) {
        lines.say(path, Line::attribute_not_created, dataset_name, name);
        failed();
        return;
    }
    // Written in the stored type itself: the library copies the bytes as they are.
    if (H5Awrite(attr.get(), source.memory_type.get(), values) < 0) {
        // An attribute left with its fill value would later pass for a coefficient that
        // differs from the source; take it away again.
        attr.reset();
        H5Adelete(dataset, name);
        lines.say(path, Line::attribute_not_written, dataset_name, name);
        failed();
        return;
    }
    done.created = true;
    if (!attr.reset()) {
        lines.say(path, Line::attribute_not_closed, dataset_name, name);
        failed();
    }
}

}  // namespace

bool DatasetPlace::same_as(const DatasetPlace& other, [[maybe_unused]] hid_t file) const
{
    if (fileno != other.fileno) return false;
#if H5_VERSION_GE(1, 12, 0)
    int cmp = 1;
    return H5Otoken_cmp(file, &token, &other.token, &cmp) >= 0 && cmp == 0;
#else
    return address == other.address;
#endif
}

HeldReport HeldReport::take()
{
    HeldReport report;
    report.stack_ = H5Eget_current_stack();
    return report;
}

HeldReport::HeldReport(HeldReport&& other) noexcept : stack_(std::exchange(other.stack_, H5I_INVALID_HID)) {}

HeldReport& HeldReport::operator=(HeldReport&& other) noexcept
{
    std::swap(stack_, other.stack_);
    return *this;
}

HeldReport::~HeldReport()
{
    if (stack_ >= 0) H5Eclose_stack(stack_);
}

void HeldReport::give()
{
    if (stack_ < 0) return;
    H5E_auto2_t library_report = nullptr;
    void* report_data = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &library_report, &report_data);
    // The stack becomes the current one again, as it was when the call failed; that closes it.
    if (H5Eset_current_stack(std::exchange(stack_, H5I_INVALID_HID)) >= 0 && library_report != nullptr)
        library_report(H5E_DEFAULT, report_data);
}

DatasetFinder::DatasetFinder() : lapl_(H5Pcreate(H5P_DATASET_ACCESS))
{
    ready_ = lapl_ && H5Pset_elink_cb(lapl_.get(), refuse_external_link, &external_) >= 0;
}

// Refuses to follow any external link, noting where it led.
herr_t DatasetFinder::refuse_external_link(const char*, const char*, const char* child_file,
                                           const char* child_object, unsigned*, hid_t, void* data)
{
    auto* link = static_cast<ExternalLink*>(data);
    link->seen = true;
    link->file = child_file ? child_file : "";
    link->object = child_object ? child_object : "";
    return -1;
}

FoundDataset DatasetFinder::find(hid_t file, const char* name)
{
    FoundDataset found;
    found.name = name;
    external_ = ExternalLink();
    // Refusing an external link is the tool's own decision, reported in its own words: the
    // library, whose traversal the callback stops, would print a long report of a failure.
    // Its report is held back during the open, and kept when the open failed for another
    // reason.
    H5E_auto2_t library_report = nullptr;
    void* report_data = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &library_report, &report_data);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    found.handle = DatasetHandle(H5Dopen2(file, name, lapl_.get()));
    H5Eset_auto2(H5E_DEFAULT, library_report, report_data);
    if (found.handle) {
        found.place = dataset_place(found.handle.get(), nullptr, H5P_DEFAULT);
        return found;
    }
    if (external_.seen) {
        found.problem = said(Line::dataset_external, name, external_.object, external_.file);
        return found;
    }
    HeldReport failed_open = HeldReport::take();
    // Whether the name is there at all tells a missing dataset from a name that leads to
    // something else. A plain name resolved from the root group; the full stop in
    // "EV_250_Aggr.1KM_RefSB" is an ordinary character.
    const htri_t linked = H5Lexists(file, name, H5P_DEFAULT);
    if (linked == 0) {
        found.problem = said(Line::no_dataset, name);
    } else if (linked < 0) {
        found.problem = said(Line::dataset_not_looked_up, name);
        found.library_report = HeldReport::take();
    } else {
        found.problem = said(Line::dataset_not_opened, name);
        found.library_report = std::move(failed_open);
        // It may still be a dataset, which another name may lead to as well.
        found.place = dataset_place(file, name, lapl_.get());
    }
    return found;
}

SourceRead read_coeff_source(hid_t file)
{
    SourceRead read;
    const auto refuse = [&read](Said why) {
        read.refused = std::move(why);
        return std::move(read);
    };
    // The file identifier as location designates the root group.
    const htri_t exists = H5Aexists(file, source_name);
    if (exists == 0) {
        read.missing = true;
        return refuse(said(Line::no_source));
    }
    if (exists < 0) return refuse(said(Line::source_not_looked_up));
    AttributeHandle attr(H5Aopen(file, source_name, H5P_DEFAULT));
    if (!attr) return refuse(said(Line::source_not_opened));

    CoeffSource source;
    source.stored_type = DatatypeHandle(H5Aget_type(attr.get()));
    if (!source.stored_type) return refuse(said(Line::source_type_unread));
    if (const TypeFault fault = unusable_type(source.stored_type.get()))
        return refuse(said(Line::source_unusable, type_fault_words(fault)));
    source.memory_type = DatatypeHandle(H5Tcopy(source.stored_type.get()));
    source.element_size = H5Tget_size(source.stored_type.get());
    if (!source.memory_type || source.element_size == 0)
        return refuse(said(Line::source_type_uncopied));

    DataspaceHandle space(H5Aget_space(attr.get()));
    const hssize_t count = space ? H5Sget_simple_extent_npoints(space.get()) : -1;
    if (count < 0) return refuse(said(Line::source_size_unread));
    if (count > INT32_MAX || static_cast<size_t>(count) > SIZE_MAX / source.element_size)
        return refuse(said(Line::source_too_large, std::to_string(count)));
    source.count = static_cast<std::int32_t>(count);

    if (source.count > 0) {
        try {
            source.values.resize(static_cast<size_t>(source.count) * source.element_size);
        } catch (const std::bad_alloc&) {
            return refuse(said(Line::source_no_memory, std::to_string(count)));
        }
        if (H5Aread(attr.get(), source.memory_type.get(), source.values.data()) < 0)
            return refuse(said(Line::source_unread));
    }
    read.source = std::move(source);
    return read;
}

CoeffWrite write_coeff_attrs(FoundDataset dataset, const char* path, const Reporter& lines,
                             const CoeffSource& source, const Coefficients& coefficients, CoeffPolicy policy)
{
    CoeffWrite done;
    const auto not_annotated = [&done] {
        done.complete = false;
        return done;
    };
    if (!dataset.handle) {
        dataset.library_report.give();
        lines.say(path, dataset.problem);
        return not_annotated();
    }
    const hsize_t dims = static_cast<hsize_t>(coefficients.n);
    DataspaceHandle space(H5Screate_simple(1, &dims, nullptr));
    if (!space) {
        lines.say(path, Line::no_dataspace, dataset.name);
        return not_annotated();
    }
    const Target target{dataset.handle.get(), space.get(), path, lines, dataset.name};

    std::string missing;  // what a dry run found a run would add
    for (int k = 0; k < 3; ++k) {
        const char* name = coeff_attr_names[k];
        const unsigned char* values = coefficients.k[k];
        Difference difference = Difference::none;
        const Found found = find_coeff_attr(dataset.handle.get(), name, source, coefficients.n, values, difference);
        switch (action_for(found, policy)) {
        case Action::none: break;
        case Action::note_missing:
            missing += (missing.empty() ? "" : ", ") + quoted(name);
            done.complete = false;
            break;
        case Action::report_kept:
            lines.say(path, line_of(difference), dataset.name, name);
            done.complete = false;
            break;
        case Action::report_unknown:
            lines.say(path, Line::attribute_not_looked_up, dataset.name, name);
            done.complete = false;
            break;
        case Action::replace:
            // Removed and made anew rather than overwritten: an overwrite keeps the old
            // datatype and shape, and the new attribute must be what a first run writes. Both
            // steps are held with the granule's other changes until its commit.
            if (H5Adelete(dataset.handle.get(), name) < 0) {
                // What a failed removal left in the object header is not known: none of the
                // granule's changes are kept.
                lines.say(path, Line::attribute_not_removed, dataset.name, name);
                done.complete = false;
                done.broken = true;
                break;
            }
            create_coeff_attr(target, source, name, values, true, done);
            break;
        case Action::write:
            create_coeff_attr(target, source, name, values, false, done);
            break;
        }
    }
    if (!missing.empty()) lines.say(path, Line::run_adds, dataset.name, missing);
    return done;
}

}  // namespace calattr
