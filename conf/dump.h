// Pretty-printer for records, in the layout of Go's go-spew Dump with an
// indentation of one space per level. The caller describes the value to
// print as a small tree (strings, records of named fields, and references
// that carry the referenced object's address), and Render turns it into text:
//
//   (*config.Config)(0xc000010000)({
//    filePath: (string) (len=11) "./conf/conf",
//    Server: (*config.ServerConf)(0xc000010040)({
//     RunMode: (string) (len=7) "release",
//     Address: (string) ""
//    })
//   })
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace robotagent::config::dump {

struct Field;

// One node of the tree to print. Cheap to copy: a reference shares its target.
class Value {
 public:
  // A string, shown as (string) (len=N) "text" with Go escapes; the length
  // is left out when it is zero.
  static Value String(std::string text);
  // A record of type `type_name` (e.g. "config.ServerConf") with its fields
  // in declaration order.
  static Value Record(std::string type_name, std::vector<Field> fields);
  // A reference of type *`type_name` to the object at `address`, whose value
  // is `target`.
  static Value Reference(std::string type_name, const void* address, Value target);
  // An empty reference of type *`type_name`.
  static Value NilReference(std::string type_name);

 private:
  enum class Kind { kString, kRecord, kReference };
  friend class Renderer;

  Kind kind_ = Kind::kString;
  std::string text_;  // the string, or the type name of a record or reference
  std::vector<Field> fields_;
  const void* address_ = nullptr;
  std::shared_ptr<const Value> target_;
};

struct Field {
  std::string name;
  Value value;
};

// The text of `value`, ending with a line break.
std::string Render(const Value& value);

}  // namespace robotagent::config::dump
