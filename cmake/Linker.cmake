# Linking a hundred test programs against Qt dominates an incremental build with the default
# BFD linker; lld does the same work in about a quarter of the time. It is used where it is
# installed and the toolchain accepts it; otherwise the platform's default linker stays.
option(TESSALY_USE_LLD "Link with lld when it is available" ON)

if(TESSALY_USE_LLD AND NOT MSVC)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=lld" TESSALY_HAVE_LLD)
    if(TESSALY_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()
