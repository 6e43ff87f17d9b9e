# Job pools sized from the host's memory, so the default `cmake --build` (ninja's one job per core
# and two) never runs the machine out of memory: memory, not cores, is what runs out first. Four
# fifths of the physical memory are for the build (two thirds under the sanitizers), the rest for
# the desktop, the editor and the tests of whoever builds. A compile takes up to ~0.6 GiB (the
# heaviest engine and app units with line tables; ~0.55 GiB each on average at a build's fullest
# moment), a link with lld up to ~0.6 GiB (half of them much less) and the test program's listing
# of its tests after it. A cold build of everything on 32 cores and 24 GiB took 182 s at 32
# compiles, leaving 6 GiB free at its fullest second, and 243 s at 26. A one-line change in the
# engine relinks some fifty programs, so links get nearly as many slots as compiles.
# VELMORA_COMPILE_JOBS and VELMORA_LINK_JOBS override.
cmake_host_system_information(RESULT velmora_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT velmora_cores QUERY NUMBER_OF_LOGICAL_CORES)
# Under the sanitizers, whose units and programs are larger, two thirds.
if(VELMORA_SANITIZE)
  math(EXPR velmora_budget_mib "${velmora_memory_mib} * 2 / 3")
else()
  math(EXPR velmora_budget_mib "${velmora_memory_mib} * 4 / 5")
endif()
math(EXPR velmora_compile_default "${velmora_budget_mib} / 600")
math(EXPR velmora_link_default "${velmora_budget_mib} / 768")
if(velmora_compile_default GREATER velmora_cores)
  set(velmora_compile_default ${velmora_cores})
endif()
foreach(pool compile link)
  if(velmora_${pool}_default LESS 1)
    set(velmora_${pool}_default 1)
  endif()
endforeach()
if(velmora_link_default GREATER velmora_compile_default)
  set(velmora_link_default ${velmora_compile_default})
endif()
# Given on the command line (-DVELMORA_COMPILE_JOBS=N), a count is kept; else it follows the host.
if(NOT VELMORA_COMPILE_JOBS)
  set(VELMORA_COMPILE_JOBS ${velmora_compile_default})
endif()
if(NOT VELMORA_LINK_JOBS)
  set(VELMORA_LINK_JOBS ${velmora_link_default})
endif()
# Under the sanitizers a compile takes up to ~0.8 GiB, and one of the app's test programs' unity
# units up to ~1.7 GiB (targets that set JOB_POOL_COMPILE velmora_heavy_compile). Those come last in
# the build and would all run at once: they get a pool of their own. Each pool takes two thirds of
# the budget, since the heavy units come last, when few other compiles still run. Elsewhere the
# one pool serves both (VELMORA_HEAVY_COMPILE_POOL names the pool those targets take).
if(VELMORA_SANITIZE)
  math(EXPR velmora_heavy_default "${velmora_budget_mib} * 2 / 3 / 1800")
  if(velmora_heavy_default LESS 1)
    set(velmora_heavy_default 1)
  endif()
  math(EXPR velmora_rest_jobs "${velmora_budget_mib} * 2 / 3 / 800")
  if(velmora_rest_jobs LESS 1)
    set(velmora_rest_jobs 1)
  endif()
  if(VELMORA_COMPILE_JOBS GREATER velmora_rest_jobs)
    set(VELMORA_COMPILE_JOBS ${velmora_rest_jobs})
  endif()
  set(VELMORA_HEAVY_COMPILE_POOL velmora_heavy_compile)
  set_property(GLOBAL PROPERTY JOB_POOLS velmora_compile=${VELMORA_COMPILE_JOBS} velmora_link=${VELMORA_LINK_JOBS}
                                        velmora_heavy_compile=${velmora_heavy_default})
else()
  set(velmora_heavy_default ${VELMORA_COMPILE_JOBS})
  set(VELMORA_HEAVY_COMPILE_POOL velmora_compile)
  set_property(GLOBAL PROPERTY JOB_POOLS velmora_compile=${VELMORA_COMPILE_JOBS} velmora_link=${VELMORA_LINK_JOBS})
endif()
set(CMAKE_JOB_POOL_COMPILE velmora_compile)
set(CMAKE_JOB_POOL_LINK velmora_link)
message(STATUS "Job pools: ${VELMORA_COMPILE_JOBS} compiles (${velmora_heavy_default} of the app's test programs), ${VELMORA_LINK_JOBS} links at once (${velmora_memory_mib} MiB of memory)")
