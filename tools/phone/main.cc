// quillora-phone: a phone simulator for Quillora for PC. See phone.h and
// README.md.
#include <iostream>

#include "sys/sys.h"
#include "tools/phone/phone.h"

int main(int argc, char** argv) {
  quillora::phone::Env env;
  env.out = &std::cout;
  return quillora::phone::Run(quillora::sys::Arguments(argc, argv), env, std::cerr);
}
