package com.zedorizid.pc.api.productmodel;

import com.zedorizid.pc.domain.productmodel.ProductModelNodeLoader;
import com.zedorizid.pc.domain.productmodel.type.skeleton.ProductModelNode;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;

/**
 * Velmora's Fast Server Mode helper, added to the PolicyCenter runtime JAR. The product's two
 * decision points call it in place of their own methods: gw.pm.skipvalidation skips ProductModel
 * verification, gw.pm.boost loads the product model's top-level nodes in one bulk update.
 * Without the properties both calls behave exactly as the product's own.
 */
public final class VelmoraFastServerMode {
  private VelmoraFastServerMode() {}

  public static boolean shouldVerifyProductModel(Object productModel) {
    if (Boolean.parseBoolean(System.getProperty("gw.pm.skipvalidation"))) {
      return false;
    }
    Object result;
    try {
      Method gate = productModel.getClass().getDeclaredMethod("shouldVerifyProductModel");
      gate.setAccessible(true);
      result = gate.invoke(productModel);
    } catch (ReflectiveOperationException | RuntimeException e) {
      throw new IllegalStateException("the analysed ProductModel verification gate could not be invoked", e);
    }
    if (!(result instanceof Boolean)) {
      throw new IllegalStateException("the analysed ProductModel verification gate did not return a boolean");
    }
    return ((Boolean) result).booleanValue();
  }

  public static void loadProductModel(ProductModelLoader loader) {
    if (!Boolean.parseBoolean(System.getProperty("gw.pm.boost"))) {
      loader.loadProductModelSkeletonFromFiles();
      return;
    }
    AuditSchedulePatternInternal.class.getFields();
    CovTermPatternInternal.class.getFields();
    OfferingSelectionInternal.class.getFields();
    CovTermSelectionInternal.class.getFields();
    ScheduledItemPropertyPatternInternal.class.getFields();
    ProductModelNodeLoader nodeLoader;
    try {
      Field field = ProductModelLoader.class.getDeclaredField("_nodeLoader");
      field.setAccessible(true);
      nodeLoader = (ProductModelNodeLoader) field.get(loader);
    } catch (ReflectiveOperationException | RuntimeException e) {
      throw new IllegalStateException("the analysed ProductModel loader could not be accessed", e);
    }
    List<Object> elements = new ArrayList<>();
    for (ProductModelNode node : nodeLoader.getTopLevelNodes()) {
      ProductModelObjectBase object = ProductModelLoader.createAndInitializePattern(node);
      elements.addAll(object.getAllObjects());
    }
    loader.addProductModelElements(elements);
  }
}
