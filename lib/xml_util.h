// Line-oriented XML functions (values picked out of one line, elements
// copied or removed by searching for their tag text) and XML escaping.
#ifndef LARKSPINDLE_XML_UTIL_H
#define LARKSPINDLE_XML_UTIL_H

#include <cstdio>
#include <string>

#include "miofile.h"

// Value of the element whose start tag (brackets included) is `tag`; the
// value must end on the same line. Stripped and unescaped; the char form
// cuts it to out_size - 1 bytes, the string form keeps it whole.
bool parse_str(const char* line, const char* tag, char* out, int out_size);
bool parse_str(const char* line, const char* tag, std::string& out);
// `name` without brackets: <name/> is true, <name>N</name> is N != 0.
bool parse_bool(const char* line, const char* name, bool& b);
// Double-quoted value after the first occurrence of name; empty if none.
void parse_attr(const char* attrs, const char* name, char* out, int out_size);

// Output always fits in out_size bytes; long text is cut at an entity boundary.
void xml_escape(const char* in, char* out, int out_size);
void non_ascii_escape(const char* in, char* out, int out_size);
// Decodes the five named entities and &#N; in place.
void xml_unescape(char* s);
void xml_unescape(std::string& s);

int dup_element(FILE* in, const char* name, char** out);
// One line of any length, its newline kept; false at the end of the input.
bool read_whole_line(FILE* in, std::string& line);
int strcatdup(char*& p, char* s);
int dup_element_contents(FILE* in, const char* end_tag, char** out);
int copy_element_contents(FILE* in, const char* end_tag, char* out, int out_size);
int copy_element_contents(FILE* in, const char* end_tag, std::string& out);
int copy_stream(FILE* in, FILE* out);

void replace_element_contents(char* buf, const char* start, const char* end, const char* text);
bool remove_element(char* buf, const char* start, const char* end);
bool str_replace(char* s, const char* old, const char* text);
void extract_venue(const char* in, const char* venue, char* out, int out_size);
// Next newline-terminated line of a memory text, without the newline.
char* sgets(char* buf, int size, char*& in);
int skip_unrecognized(char* line, MIOFILE& in);

#endif
