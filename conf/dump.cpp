#include "conf/dump.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "conf/go_quote.h"

namespace robotagent::config::dump {

Value Value::String(std::string text) {
  Value value;
  value.kind_ = Kind::kString;
  value.text_ = std::move(text);
  return value;
}

Value Value::Record(std::string type_name, std::vector<Field> fields) {
  Value value;
  value.kind_ = Kind::kRecord;
  value.text_ = std::move(type_name);
  value.fields_ = std::move(fields);
  return value;
}

Value Value::Reference(std::string type_name, const void* address, Value target) {
  Value value;
  value.kind_ = Kind::kReference;
  value.text_ = std::move(type_name);
  value.address_ = address;
  if (address != nullptr) value.target_ = std::make_shared<const Value>(std::move(target));
  return value;
}

Value Value::NilReference(std::string type_name) {
  Value value;
  value.kind_ = Kind::kReference;
  value.text_ = std::move(type_name);
  return value;
}

class Renderer {
 public:
  std::string Run(const Value& value) {
    Write(value, 0, /*show_type=*/true);
    out_ += '\n';
    return std::move(out_);
  }

 private:
  // `show_type` is false for the value behind a reference, whose type the
  // reference has already named. Every piece is appended to out_ on its own:
  // a chain of std::string operator+ builds temporaries for nothing, and GCC 12
  // at -O2 and above reports a false -Wrestrict inside it, which breaks
  // optimised builds under -Werror.
  void Write(const Value& value, int depth, bool show_type) {
    switch (value.kind_) {
      case Value::Kind::kString:
        if (show_type) out_ += "(string) ";
        if (!value.text_.empty()) {
          out_ += "(len=";
          out_ += std::to_string(value.text_.size());
          out_ += ") ";
        }
        out_ += GoQuote(value.text_);
        return;
      case Value::Kind::kReference:
        out_ += "(*";
        out_ += value.text_;
        out_ += ")";
        if (value.target_ == nullptr) {
          out_ += "(<nil>)";
          return;
        }
        out_ += "(";
        AppendAddress(value.address_);
        out_ += ")(";
        Write(*value.target_, depth, /*show_type=*/false);
        out_ += ")";
        return;
      case Value::Kind::kRecord:
        if (show_type) {
          out_ += "(";
          out_ += value.text_;
          out_ += ") ";
        }
        out_ += "{\n";
        for (size_t i = 0; i < value.fields_.size(); ++i) {
          Indent(depth + 1);
          out_ += value.fields_[i].name;
          out_ += ": ";
          Write(value.fields_[i].value, depth + 1, /*show_type=*/true);
          out_ += i + 1 < value.fields_.size() ? ",\n" : "\n";
        }
        Indent(depth);
        out_ += "}";
        return;
    }
  }

  void Indent(int depth) { out_.append(static_cast<size_t>(depth), ' '); }

  void AppendAddress(const void* address) {
    char text[2 + 2 * sizeof(uintptr_t) + 1];
    std::snprintf(text, sizeof text, "0x%jx",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
    out_ += text;
  }

  std::string out_;
};

std::string Render(const Value& value) { return Renderer().Run(value); }

}  // namespace robotagent::config::dump
