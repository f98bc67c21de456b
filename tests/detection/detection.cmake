# Provider detection, model recommendation, the mobile model writer and framework detection.
olvara_test(tst_modelrecommendation
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_modelrecommendation.cpp
    LIBS olvara_mod_detection)
olvara_test(tst_providerdetection
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_providerdetection.cpp
    LIBS olvara_mod_detection support_probes)
olvara_test(tst_mobilemodelwriter
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mobilemodelwriter.cpp
    LIBS olvara_mod_detection)
olvara_test(tst_frameworkdetector
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_frameworkdetector.cpp
    LIBS olvara_mod_detection support_probes)
olvara_test(tst_modelpicker
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_modelpicker.cpp ${CMAKE_CURRENT_LIST_DIR}/TempHome.h
    LIBS olvara_mod_detection support_probes support_openai)
