# What keeps a build from a cold compiler cache short: every target of the
# project is compiled as a unity build, its sources joined into a few
# translation units, so the heavy headers every source includes (jsoncpp,
# Boost, gtest, the standard library) are parsed once per batch instead of
# once per file. Sources of one target therefore must not define the same
# name at file scope (give helpers of anonymous namespaces distinct names).
# Developers changing one file often may turn it off; CI keeps it on.
option(QUORLAX_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(QUORLAX_UNITY_BATCH_SIZE 8 CACHE STRING
  "Sources joined into one translation unit by the unity build")

# The tests' own code (tests/) is compiled without optimisation: a test
# spends its time waiting on the programs, sockets and files it drives, and
# optimising test code was most of a build's time. The code under test
# keeps the build's flags, sanitizers included (the suite under them took
# no longer with its test code unoptimised). The ThreadSanitizer build
# keeps its flags for its tests, whose own threads race the code under
# test, and so does a hardened one (its _FORTIFY_SOURCE wants optimisation).
option(QUORLAX_OPTIMIZE_TESTS "Compile the tests' own code with the build type's optimisation" OFF)

if(QUORLAX_UNITY_BUILD)
  # Every target made after this point is a unity build.
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QUORLAX_UNITY_BATCH_SIZE})
  # GCC warns of a class with a member or base from an anonymous namespace
  # when that namespace is not in the main file, a fault in a header shared
  # by several files. A unity build includes each source into a batch file,
  # so every test fixture in an anonymous namespace would be taken for one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()
