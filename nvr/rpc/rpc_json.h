// Owning wrappers for jansson values and for the texts json_dumps returns.
#ifndef QRVN_NVR_RPC_JSON_H
#define QRVN_NVR_RPC_JSON_H

#include <stdlib.h>

#include <jansson.h>

// One reference to a JSON value, released on destruction.
class AutoJson {
 public:
  explicit AutoJson(json_t* value = nullptr) : value_(value) {}
  ~AutoJson() { json_decref(value_); }
  AutoJson(AutoJson&& other) : value_(other.release()) {}
  AutoJson& operator=(AutoJson&& other) {
    if (this != &other) reset(other.release());
    return *this;
  }
  AutoJson(const AutoJson&) = delete;
  AutoJson& operator=(const AutoJson&) = delete;

  json_t* get() const { return value_; }
  // Hands the reference to the caller (for jansson calls that steal it).
  json_t* release() {
    json_t* v = value_;
    value_ = nullptr;
    return v;
  }
  void reset(json_t* value = nullptr) {
    json_decref(value_);
    value_ = value;
  }

 private:
  json_t* value_;
};

// A text allocated by json_dumps, freed on destruction.
class AutoJsonText {
 public:
  explicit AutoJsonText(char* text) : text_(text) {}
  ~AutoJsonText() { free(text_); }
  AutoJsonText(const AutoJsonText&) = delete;
  AutoJsonText& operator=(const AutoJsonText&) = delete;

  const char* get() const { return text_; }

 private:
  char* text_;
};

#endif  // QRVN_NVR_RPC_JSON_H
