#pragma once
// A hand-made ProductModelImpl whose two verification callers (and, on request, a third method)
// each call shouldVerifyProductModel()Z once through invokevirtual.

#include "jar/class_bytes.hpp"

namespace velmora::jar::testing {

inline std::string crafted_skip_class(bool third_caller, std::uint16_t major = 61, bool drop_second = false) {
  const std::vector<std::string> pool = {
      utf8_entry("Code"),                                                      // 1
      utf8_entry("verifyProductModelIfNeeded"),                                // 2
      utf8_entry("()V"),                                                       // 3
      utf8_entry("verifyAndUpdateLockedEntitiesIfNeeded"),                     // 4
      utf8_entry("(ZLcom/zedorizid/pl/system/bundle/EntityBundleImpl;)V"),     // 5
      utf8_entry("com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl"),  // 6
      one_index_entry(7, 6),                                                   // 7
      utf8_entry("shouldVerifyProductModel"),                                  // 8
      utf8_entry("()Z"),                                                       // 9
      two_index_entry(12, 8, 9),                                               // 10
      two_index_entry(10, 7, 10),                                              // 11
      utf8_entry("other"),                                                     // 12
  };
  // aload_0, invokevirtual #11, pop, iconst_1, pop, return
  const std::string call = bytes({0x2A, 0xB6, 0, 11, 0x57, 0x04, 0x57, 0xB1});
  std::vector<std::string> methods = {code_method(0x0002, 2, 3, 1, call)};
  if (!drop_second) methods.push_back(code_method(0x0002, 4, 5, 1, call));
  if (third_caller) methods.push_back(code_method(0x0002, 12, 3, 1, call));
  return class_file(pool, members(methods), major);
}

}  // namespace velmora::jar::testing
