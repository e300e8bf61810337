#include "library/pattern_strings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "library/value_scan.h"

namespace {

constexpr char STR_PATTERN_KEY[] = "str_pattern=";
constexpr char POS_PATTERN_KEY[] = "pos_pattern=";
constexpr int STR_PATTERN_KEY_LEN = sizeof(STR_PATTERN_KEY) - 1;
constexpr int POS_PATTERN_KEY_LEN = sizeof(POS_PATTERN_KEY) - 1;

// Source texts are at most 127 characters, so their bytes always fit.
static_assert(PATTERN_DECODED_LEN >= PATTERN_SOURCE_LEN - 1);
static_assert(PATTERN_DECODED_LEN == PATTERN_BYTES_LEN);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // anything else counts as 0: malformed escapes are not errors
}

// Bounded copy of a text into a fixed field, cut to its capacity - 1.
template <int N>
void copy_text(char (&dst)[N], const char *src) {
  size_t len = strnlen(src, N - 1);
  memcpy(dst, src, len);
  memset(dst + len, 0, N - len);
}

}  // namespace

int decode_pattern_bytes(const char *text, int start, unsigned char *out, int out_cap) {
  int n = static_cast<int>(strlen(text));
  int count = 0;
  for (int i = start; i < n && count < out_cap;) {
    if (i + 3 < n && text[i] == '\\' && text[i + 1] == 'x') {
      out[count++] =
          static_cast<unsigned char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
      i += 4;
    } else {
      out[count++] = static_cast<unsigned char>(text[i]);
      i++;
    }
  }
  return count;
}

void pattern_strings_reset(pattern_string_state *state) {
  memset(state, 0, sizeof(*state));
}

// Slots are filled strictly in order, each at index count before count
// grows, so the slots at or past the count are still as reset left them:
// zeroing the used ones gives the whole state back its reset bytes.
void pattern_strings_clear_used(pattern_string_state *state) {
  if (state->pre_count != 0) {
    memset(state->pre, 0, sizeof(state->pre[0]) * static_cast<size_t>(state->pre_count));
    state->pre_count = 0;
  }
  if (state->pos_count != 0) {
    memset(state->pos, 0, sizeof(state->pos[0]) * static_cast<size_t>(state->pos_count));
    state->pos_count = 0;
  }
  for (int k = 0; k < PATTERN_GET_KINDS; k++) {
    if (state->header_count[k] == 0) continue;
    memset(state->header[k], 0,
           sizeof(state->header[k][0]) * static_cast<size_t>(state->header_count[k]));
    state->header_count[k] = 0;
  }
}

void handle_str_pattern(pattern_string_state *state, const char *line) {
  if (state->pre_count >= PATTERN_SLOTS) return;  // a fifth one is dropped
  byte_pattern_entry &e = state->pre[state->pre_count];
  copy_text(e.source, line);
  int start = STR_PATTERN_KEY_LEN;
  e.flag = 0;
  if (e.source[start] == '^') {
    e.flag = 1;
    start++;
  }
  memset(e.bytes, 0, sizeof(e.bytes));
  e.byte_count = decode_pattern_bytes(e.source, start, e.bytes, PATTERN_DECODED_LEN);
  state->pre_count++;
}

void handle_pos_pattern(pattern_string_state *state, const char *line, const char *current_name) {
  if (state->pos_count >= PATTERN_SLOTS) return;
  byte_pattern_entry &e = state->pos[state->pos_count];
  char source[PATTERN_SOURCE_LEN];
  copy_text(source, line);
  const char *value = source + POS_PATTERN_KEY_LEN;
  const char *eq = strchr(value, '=');
  if (eq == nullptr) {
    printf("pos pattern error--%s\r\n", current_name);
    return;
  }
  memcpy(e.source, source, sizeof(source));
  e.position = value[0] == '$' ? -1 : text_to_int(value, static_cast<size_t>(eq - value));
  memset(e.bytes, 0, sizeof(e.bytes));
  e.byte_count = decode_pattern_bytes(e.source, static_cast<int>(eq + 1 - source), e.bytes,
                                      PATTERN_DECODED_LEN);
  state->pos_count++;
}

void handle_header_string(pattern_string_state *state, const char *line, const header_keyword &kw) {
  int32_t &count = state->header_count[kw.kind];
  // Beyond four values of one kind there is no slot: drop the line, as a
  // fifth byte pattern is dropped, and leave the count at four.
  if (count >= PATTERN_SLOTS) return;
  // A slot at the count has not been written since the last reset: it is
  // still all zero, so the text needs no fill behind it.
  header_string_slot &slot = state->header[kw.kind][count];
  const char *value = line + strlen(kw.keyword);
  const size_t len = strnlen(value, PATTERN_HEADER_LEN - 1);
  memcpy(slot.text, value, len);
  slot.len = static_cast<int32_t>(len);
  slot.flag = slot.text[0] == '^' ? 1 : 0;
  count++;
}

namespace {

// The record and the message name these fields alike.  Slots past a count
// are zero in the state (they are cleared when used, and filled strictly in
// order), so leaving them out of a zeroed destination writes the same bytes.
template <typename Dest>
void transfer_into(const pattern_string_state *state, Dest *d) {
  for (int k = 0; k < PATTERN_GET_KINDS; k++) {
    bool transfer =
        k == GET_KIND_URL ? state->header_count[k] != 0 : state->header[k][0].text[0] != '\0';
    if (!transfer) continue;
    d->new_get_pattern_string_num[k] = state->header_count[k];
    for (int i = 0; i < state->header_count[k]; i++) {
      const header_string_slot &slot = state->header[k][i];
      d->new_get_pattern_string_flag[k][i] = slot.flag;
      // Cut to the field; the length is the whole length as written.
      memcpy(d->new_get_pattern_string[k][i], slot.text,
             std::min<size_t>(static_cast<size_t>(slot.len), PATTERN_GET_TEXT_LEN - 1));
      d->new_get_pattern_string_len[k][i] = slot.len;
    }
  }
  if (state->pre_count != 0) {
    d->new_pre_pattern_num = state->pre_count;
    for (int i = 0; i < state->pre_count; i++) {
      d->new_pre_pattern_flag[i] = state->pre[i].flag;
      memcpy(d->new_pre_pattern_string[i], state->pre[i].bytes,
             static_cast<size_t>(state->pre[i].byte_count));
      d->new_pre_pattern_str_len[i] = state->pre[i].byte_count;
    }
  }
  if (state->pos_count != 0) {
    d->new_pos_pattern_num = state->pos_count;
    for (int i = 0; i < state->pos_count; i++) {
      d->new_pos_pattern_pos[i] = state->pos[i].position;
      memcpy(d->new_pos_pattern_string[i], state->pos[i].bytes,
             static_cast<size_t>(state->pos[i].byte_count));
      d->new_pos_pattern_len[i] = state->pos[i].byte_count;
    }
  }
}

}  // namespace

void pattern_strings_transfer(const pattern_string_state *state, pattern_record *record) {
  transfer_into(state, record);
}

void pattern_strings_transfer(const pattern_string_state *state, dip_pattern_msg *message) {
  transfer_into(state, message);
}
