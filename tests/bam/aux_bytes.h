// Raw aux entries of every stored type, in host byte order as a record holds
// them in memory, for building records with make_bam.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

// Tag and type followed by arbitrary value bytes (possibly cut short).
inline std::string aux_raw(const char tag[3], char type, std::string_view value = {}) {
    std::string s(tag, 2);
    s += type;
    s += value;
    return s;
}

template <typename T>
std::string bytes_of(T v) {
    std::string s(sizeof v, '\0');
    std::memcpy(s.data(), &v, sizeof v);
    return s;
}

template <typename T>
std::string aux_num(const char tag[3], char type, T v) {
    return aux_raw(tag, type, bytes_of(v));
}

// A B array whose stored count is `count` (normally the number of elements).
template <typename T>
std::string aux_array_n(const char tag[3], char subtype, uint32_t count, std::initializer_list<T> elems) {
    std::string s = aux_raw(tag, 'B', std::string(1, subtype));
    s += bytes_of(count);
    for (T e : elems) s += bytes_of(e);
    return s;
}

template <typename T>
std::string aux_array(const char tag[3], char subtype, std::initializer_list<T> elems) {
    return aux_array_n(tag, subtype, static_cast<uint32_t>(elems.size()), elems);
}

inline std::string aux_str(const char tag[3], char type, std::string_view v) {
    std::string s = aux_raw(tag, type, v);
    s += '\0';
    return s;
}
