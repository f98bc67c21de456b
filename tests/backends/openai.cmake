# OpenAI-compatible backend against the scripted stand-in.
olvara_test(tst_openaibackend
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openaibackend.cpp ${CMAKE_CURRENT_LIST_DIR}/StreamCollector.h
    LIBS olvara_mod_backends support_openai Qt6::Network)
