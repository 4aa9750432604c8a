"""The command line that starts a program built by this project.

On a cross build CTest sets QUORLAX_TARGET_EMULATOR to the emulator's
command (see quorlax_target_tests in tests/CMakeLists.txt): the target's
programs are started through it, since the kernel may not run them itself.
Tools of the build machine (mbpoll, socat) are started as they are.
"""

import os
import shlex


def command(program, *arguments):
    emulator = shlex.split(os.environ.get("QUORLAX_TARGET_EMULATOR", ""))
    return [*emulator, program, *arguments]
