// The stored speech model archive (data/DeepFilterNet3_opl.tar.gz), included
// byte for byte by the assembler into the program's read-only data. The build
// passes its path as SPEECH_MODEL_ARCHIVE_PATH and rebuilds this file when the
// archive changes. archive.cpp reads it through the two symbols.
#ifndef SPEECH_MODEL_ARCHIVE_PATH
#error "SPEECH_MODEL_ARCHIVE_PATH must name the stored model archive"
#endif

__asm__(
    ".section .rodata.speech_model_archive,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl speech_model_archive_begin\n"
    ".hidden speech_model_archive_begin\n"
    ".type speech_model_archive_begin, @object\n"
    "speech_model_archive_begin:\n"
    ".incbin \"" SPEECH_MODEL_ARCHIVE_PATH "\"\n"
    ".globl speech_model_archive_end\n"
    ".hidden speech_model_archive_end\n"
    "speech_model_archive_end:\n"
    ".size speech_model_archive_begin, speech_model_archive_end - speech_model_archive_begin\n"
    ".previous\n");
