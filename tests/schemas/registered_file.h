// The check every schema test starts with: a file is in the process-wide
// generated pool with its package, syntax and imports in order.
#pragma once

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace schematest {

// Records a failure for every difference; returns the file, or null when it
// is not registered at all.
inline const google::protobuf::FileDescriptor* ExpectRegistered(
    const std::string& name, const std::string& package, const std::vector<std::string>& imports) {
  SCOPED_TRACE(name);
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return nullptr;
  EXPECT_EQ(file->package(), package);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  std::vector<std::string> actual;
  for (int i = 0; i < file->dependency_count(); ++i) actual.push_back(file->dependency(i)->name());
  EXPECT_EQ(actual, imports);
  return file;
}

}  // namespace schematest
