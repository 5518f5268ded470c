// Pull parser for the small XML files the system exchanges: the caller asks
// for the next tag or text and reads values of elements it recognises.
#ifndef LARKSPINDLE_XML_PARSER_H
#define LARKSPINDLE_XML_PARSER_H

#include <cstring>
#include <string>

#include "miofile.h"

// Kinds of item returned by scan_tag and get_aux.
constexpr int XML_ITEM_COMMENT = 1;
constexpr int XML_ITEM_EOF = 2;
constexpr int XML_ITEM_CDATA = 3;
constexpr int XML_ITEM_TAG = 4;
constexpr int XML_ITEM_TEXT = 5;
constexpr int XML_ITEM_OVERFLOW = 6;

// Longest current_tag that next_tag leaves; the value readers copy tag
// names into 256-byte buffers.
constexpr int XML_MAX_TAG_LEN = 246;

class XML_PARSER {
public:
    char current_tag[4096];
    bool current_is_tag;
    MIOFILE* source;

    explicit XML_PARSER(MIOFILE* mf);

    // The caller has consumed the '<'.
    int scan_comment();
    int scan_cdata(char* buf, int len);
    int scan_tag(char* name, int name_size, char* attrs = nullptr, int attrs_size = 0);
    // Next item other than a comment.
    int get_aux(char* buf, int len, char* attrs, int attrs_size);

    // True when finished (end of input or overflow).
    inline bool read_item(char* buf, int len, bool& is_tag,
                          char* attrs = nullptr, int attrs_size = 0) {
        int kind = get_aux(buf, len, attrs, attrs_size);
        switch (kind) {
        case XML_ITEM_TAG: is_tag = true; return false;
        case XML_ITEM_TEXT:
        case XML_ITEM_CDATA: is_tag = false; return false;
        default: return true;
        }
    }
    // Reads the next item into current_tag; true when finished.
    inline bool next_tag(char* attrs = nullptr, int attrs_size = 0) {
        bool finished = read_item(current_tag, (int)sizeof(current_tag),
                                  current_is_tag, attrs, attrs_size);
        if (!finished && strlen(current_tag) > (size_t)XML_MAX_TAG_LEN) {
            current_tag[XML_MAX_TAG_LEN] = 0;
        }
        return finished;
    }
    bool match_tag(const char* name) const { return !strcmp(current_tag, name); }

    bool parse_start(const char* name);
    bool parse_str(const char* name, char* buf, int len);
    bool parse_str_aux(const char* name, char* buf, int len);
    // The value whole, of any length (paths among them).
    bool parse_string(const char* name, std::string& s);
    bool parse_int(const char* name, int& v);
    bool parse_ulong(const char* name, unsigned long& v);
    bool parse_ulonglong(const char* name, unsigned long long& v);
    bool parse_double(const char* name, double& v);
    // parse_double for a value that must be a finite number in lo..hi: one
    // that is not (nan, inf, out of range) leaves v as it was and sets
    // rejected (left alone otherwise).
    bool parse_double_in(const char* name, double& v, double lo, double hi, bool& rejected);
    bool parse_bool(const char* name, bool& b);
    void skip_unexpected(const char* tag, bool verbose, const char* where);
    int copy_element(std::string& out);

private:
    // The readers above over a string: at most `limit` characters of the
    // item are stored (SIZE_MAX: all of them).
    int scan_cdata_to(std::string& out, size_t limit);
    int scan_tag_to(std::string& name, size_t limit, char* attrs, int attrs_size);
    int get_aux_to(std::string& out, size_t limit, char* attrs, int attrs_size);
    // The rest of <name>value</name> after its start tag, the text
    // unescaped; false when it is not that (too long, another tag, no end).
    bool read_value(const char* name, std::string& value, size_t limit);

    std::string item_;  // the fixed-size readers' item, its room kept between reads
};

#endif
