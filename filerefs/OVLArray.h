#pragma once
// List operations used across the system, over QList<T>. Elements that are shared_ptr to objects
// compare by the objects' isEqual() where they have one (file references), else by operator==;
// "identical" means the same object (pointer) for shared_ptr elements.
#include <QList>
#include <QVariant>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>

// Raised by the result-collecting operations; name() is "OVLArrayCountsDontMatch".
class OVLArrayException : public std::invalid_argument {
public:
    OVLArrayException(const char *name, const char *reason) : std::invalid_argument(reason), mName(name) {}
    const char *name() const { return mName; }

private:
    const char *mName;
};

namespace OVLArray {

namespace detail {
template <typename T> struct IsSharedPtr : std::false_type {};
template <typename U> struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename U> struct IsOptional<std::optional<U>> : std::true_type {};

template <typename T> bool equal(const T &a, const T &b)
{
    if constexpr (IsSharedPtr<T>::value) {
        using U = typename T::element_type;
        if constexpr (requires(const U &u) { u.isEqual(&u); }) {
            if (!a || !b)
                return a == b;
            return a == b || a->isEqual(b.get());
        } else {
            return a == b;
        }
    } else {
        return a == b;
    }
}

template <typename T> bool identical(const T &a, const T &b)
{
    if constexpr (IsSharedPtr<T>::value)
        return a.get() == b.get();
    else
        return a == b;
}

template <typename T> T copyOf(const T &v)
{
    if constexpr (IsSharedPtr<T>::value) {
        using U = typename T::element_type;
        if constexpr (requires(const U &u) { u.copy(); }) {
            return v ? T(v->copy()) : T();
        } else {
            return v;
        }
    } else {
        return v;
    }
}

template <typename T> double doubleValue(const T &v)
{
    if constexpr (std::is_same_v<T, QVariant>)
        return v.toDouble();
    else
        return double(v);
}

inline void checkIndex(qsizetype i, qsizetype count)
{
    if (i < 0 || i >= count)
        throw std::out_of_range("index beyond the array");
}
} // namespace detail

// The first element; none for an empty list.
template <typename T> std::optional<T> car(const QList<T> &list)
{
    return list.isEmpty() ? std::nullopt : std::optional<T>(list.first());
}

// None for an empty list; empty for one element; else everything after the first.
template <typename T> std::optional<QList<T>> cdr(const QList<T> &list)
{
    if (list.isEmpty())
        return std::nullopt;
    return list.mid(1);
}

// Copies of the elements (each object's copy() where it has one).
template <typename T> QList<T> deepCopy(const QList<T> &list)
{
    QList<T> out;
    out.reserve(list.size());
    for (const T &v : list)
        out.append(detail::copyOf(v));
    return out;
}
template <typename T> QList<T> mutableDeepCopy(const QList<T> &list) { return deepCopy(list); }

template <typename T> QList<T> reverseArray(const QList<T> &list)
{
    QList<T> out;
    out.reserve(list.size());
    for (qsizetype i = list.size() - 1; i >= 0; --i)
        out.append(list.at(i));
    return out;
}

inline QVariantList arrayWithUInt32Values(const uint32_t *values, qsizetype count)
{
    QVariantList out;
    out.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        out.append(QVariant::fromValue(values[i]));
    return out;
}

inline QVariantList arrayWithFloat32Values(const float *values, qsizetype count)
{
    QVariantList out;
    out.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        out.append(QVariant::fromValue(values[i]));
    return out;
}

// The element nearest the target (the earlier one on a tie); none when the list is empty or every
// element lies 4294967295 or more away.
template <typename T, typename N> std::optional<T> closestNumberToNumber(const QList<T> &list, const N &target)
{
    double want = detail::doubleValue(target);
    double best = 4294967295.0;
    std::optional<T> result;
    for (const T &v : list) {
        double d = std::fabs(detail::doubleValue(v) - want);
        if (d < best) {
            best = d;
            result = v;
        }
    }
    return result;
}

// fn(element) gives the element's answer; an element that does not answer returns
// std::nullopt (when fn returns an optional) and is skipped. A null QVariant or null pointer
// answer is kept as it is (the null marker).
template <typename T, typename Fn> auto makeObjectsPerformSelectorWithResults(const QList<T> &list, Fn fn)
{
    using R = std::invoke_result_t<Fn, const T &>;
    if constexpr (detail::IsOptional<R>::value) {
        QList<typename R::value_type> out;
        for (const T &v : list)
            if (R r = fn(v))
                out.append(std::move(*r));
        return out;
    } else {
        QList<R> out;
        out.reserve(list.size());
        for (const T &v : list)
            out.append(fn(v));
        return out;
    }
}

template <typename T, typename A, typename Fn>
auto makeObjectsPerformSelectorWithResults(const QList<T> &list, Fn fn, const A &argument)
{
    return makeObjectsPerformSelectorWithResults(list, [&](const T &v) { return fn(v, argument); });
}

// The i-th argument goes to the i-th element; OVLArrayException "OVLArrayCountsDontMatch" when
// the counts differ.
template <typename T, typename A, typename Fn>
auto makeObjectsPerformSelectorWithResultsWithObjects(const QList<T> &list, Fn fn, const QList<A> &arguments)
{
    if (arguments.size() != list.size())
        throw OVLArrayException("OVLArrayCountsDontMatch",
                                "Number of argument objects doesn't match count of this array.");
    qsizetype i = 0;
    return makeObjectsPerformSelectorWithResults(list, [&](const T &v) { return fn(v, arguments.at(i++)); });
}

// An empty other list is a prefix of every list.
template <typename T> bool hasPrefix(const QList<T> &list, const QList<T> &other)
{
    if (other.size() > list.size())
        return false;
    for (qsizetype i = 0; i < other.size(); ++i)
        if (!detail::equal(list.at(i), other.at(i)))
            return false;
    return true;
}

// The elements at the indexes, ascending; std::out_of_range for an index beyond the list.
template <typename T> QList<T> subsetOfArrayAtIndexes(const QList<T> &list, const std::set<qsizetype> &indexes)
{
    QList<T> out;
    for (qsizetype i : indexes) {
        detail::checkIndex(i, list.size());
        out.append(list.at(i));
    }
    return out;
}

// --- Changes in place ---

template <typename T> void reverse(QList<T> &list)
{
    qsizetype n = list.size();
    for (qsizetype i = 0; i < n / 2; ++i)
        list.swapItemsAt(i, n - 1 - i);
}

// Removes every element equal to each given object, in the given order.
template <typename T> void removeObjects(QList<T> &list, const QList<T> &objects)
{
    for (const T &o : objects)
        list.removeIf([&](const T &v) { return detail::equal(v, o); });
}

// Object i goes to index + i while that is below the count, else to the end.
template <typename T> void insertObjects(QList<T> &list, const QList<T> &objects, qsizetype index)
{
    if (index < 0)
        throw std::out_of_range("negative index");
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (index + i < list.size())
            list.insert(index + i, objects.at(i));
        else
            list.append(objects.at(i));
    }
}

template <typename T> void moveObjectsAtIndexes(QList<T> &list, const std::set<qsizetype> &indexes, qsizetype to)
{
    QList<T> moving = subsetOfArrayAtIndexes(list, indexes);
    removeObjects(list, moving);
    insertObjects(list, moving, to);
}

template <typename T> void moveObjectAtIndex(QList<T> &list, qsizetype from, qsizetype to)
{
    moveObjectsAtIndexes(list, std::set<qsizetype>{from}, to);
}

template <typename T> void replaceObjectIdenticalTo(QList<T> &list, const T &old, const T &replacement)
{
    if (detail::identical(old, replacement))
        return;
    for (T &v : list)
        if (detail::identical(v, old))
            v = replacement;
}

template <typename T> void replaceObject(QList<T> &list, const T &old, const T &replacement)
{
    if (detail::equal(old, replacement))
        return;
    for (T &v : list)
        if (detail::equal(v, old))
            v = replacement;
}

} // namespace OVLArray
