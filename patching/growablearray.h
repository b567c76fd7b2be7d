/*
 * Owns one malloc'd buffer of m_capacity elements, of which the first m_size are live. Copying is
 * deleted and moving empties the source, so each buffer has a single owner that frees it. push,
 * append and growTo go through grow, which picks a doubled capacity; reserve is the only member
 * that reallocates.
 */
#pragma once
// A growable array of plain values whose allocation failures are results:
// every operation that may allocate returns false and leaves the array as it
// was. Grows from 64 elements by doubling; reserve() sizes it exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vm3patching {

template <typename T>
class GrowableArray
{
    // realloc moves the elements as raw bytes, and append and growTo copy them without running
    // constructors or destructors.
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");

public:
    GrowableArray() = default;
    ~GrowableArray() { std::free(m_data); }
    GrowableArray(const GrowableArray &) = delete;
    GrowableArray &operator=(const GrowableArray &) = delete;
    GrowableArray(GrowableArray &&other) noexcept
        : m_data(other.m_data), m_size(other.m_size), m_capacity(other.m_capacity)
    {
        // The moved-from array then frees nothing in its destructor.
        other.m_data = nullptr;
        other.m_size = other.m_capacity = 0;
    }
    GrowableArray &operator=(GrowableArray &&other) noexcept
    {
        // Without this check, a self-move would free the buffer it then keeps.
        if (this != &other) {
            std::free(m_data);
            m_data = other.m_data;
            m_size = other.m_size;
            m_capacity = other.m_capacity;
            other.m_data = nullptr;
            other.m_size = other.m_capacity = 0;
        }
        return *this;
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T *data() { return m_data; }
    const T *data() const { return m_data; }
    // There is no bounds check, and back() requires a nonempty array.
    T &operator[](size_t i) { return m_data[i]; }
    const T &operator[](size_t i) const { return m_data[i]; }
    T &back() { return m_data[m_size - 1]; }
    const T &back() const { return m_data[m_size - 1]; }
    T *begin() { return m_data; }
    T *end() { return m_data + m_size; }
    const T *begin() const { return m_data; }
    const T *end() const { return m_data + m_size; }

    // Capacity for at least n elements in total, allocated exactly.
    bool reserve(size_t n)
    {
        if (n <= m_capacity)
            return true;
        // Above this bound, n * sizeof(T) would overflow size_t.
        if (n > SIZE_MAX / sizeof(T))
            return false;
        // realloc leaves the old block in place when it fails, so a false result keeps the
        // contents and capacity.
        T *grown = static_cast<T *>(std::realloc(m_data, n * sizeof(T)));
        if (!grown)
            return false;
        m_data = grown;
        m_capacity = n;
        return true;
    }

    bool push(const T &value)
    {
        if (m_size == m_capacity && !grow(m_size + 1))
            return false;
        m_data[m_size++] = value;
        return true;
    }

    bool append(const T *values, size_t n)
    {
        // Rejects a count whose sum with m_size would wrap.
        if (n > SIZE_MAX - m_size)
            return false;
        if (m_size + n > m_capacity && !grow(m_size + n))
            return false;
        // With n of 0, values and m_data may both be null, so the memcpy is skipped.
        if (n)
            std::memcpy(m_data + m_size, values, n * sizeof(T));
        m_size += n;
        return true;
    }

    // Grows to n elements, the new ones set to fill; never shrinks.
    bool growTo(size_t n, const T &fill)
    {
        if (n <= m_size)
            return true;
        if (n > m_capacity && !grow(n))
            return false;
        for (size_t i = m_size; i < n; ++i)
            m_data[i] = fill;
        m_size = n;
        return true;
    }

    // n must not exceed size(); nothing checks it.
    void popBack(size_t n = 1) { m_size -= n; }
    // Keeps the capacity, so refilling does not reallocate.
    void clear() { m_size = 0; }

private:
    bool grow(size_t needed)
    {
        // Growth starts at 64 and doubles until needed fits. Needed 65 from capacity 64 gives 128;
        // needed 300 gives 512.
        size_t capacity = m_capacity ? m_capacity : 64;
        while (capacity < needed) {
            // One more doubling would overflow, so the request falls back to exactly the needed
            // count.
            if (capacity > SIZE_MAX / 2)
                return reserve(needed);
            capacity *= 2;
        }
        return reserve(capacity);
    }

    T *m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

} // namespace vm3patching
