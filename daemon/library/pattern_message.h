// The application table and the engine's pattern message.
#pragma once

#include <cstdint>

#include "library/message_sink.h"
#include "library/pattern_record.h"

constexpr int APP_TABLE_SIZE = 4096;  // application ids 0..4095
constexpr int APP_GROUP_MAX = 63;     // higher group ids enter the table as 0
constexpr int PATTERN_KIND_MAX = 10;  // engine tables 0..10

// One loaded application.  In use when chn_name is non-empty.
struct app_table_entry {
  int32_t app_id;
  int32_t group_id;
  char chn_name[32];
  char name[32];
  char tw_name[32];
};

// Filled while the libraries are parsed; written to the application map
// file by the load sequence, which also clears it before each load.  Read
// only: entries are written by admit_pattern alone, which keeps note of
// them, so that a clear touches only what a load used.
extern const app_table_entry (&g_app_table)[APP_TABLE_SIZE];
void app_table_clear();

// Enters the record's application into the table and, unless the record is
// marked nouse, sends it to engine as a pattern of the given kind.
// 0 when accepted (whatever the send did), -1 when refused: kind outside
// 0..10, negative mark, or an application id outside the load list.
int send_pattern_message(const pattern_record *record, int kind, int kind_param,
                         MessageSink &engine);

// The part of send_pattern_message before the message, for a sender that
// builds the message itself: the checks, then the application table entry
// (names cut to 31 characters).  0 when accepted, -1 when refused.
int admit_pattern(int kind, int32_t mark, int32_t group_id, const char *chn_name,
                  const char *name, const char *tw_name);
